// A locale made for a test from the system's sources (localedef) into a
// directory of its own, in effect for one category (setlocale) while the
// object lives, as an application that takes its user's locale has it.
// empty() when it cannot be made; a test then skips, or fails under CI
// (CI=true).
#pragma once

#include <clocale>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace zorvtest {

class MadeLocale {
public:
    // `source` and `charmap` as localedef takes them ("de_DE", "UTF-8").
    MadeLocale(int category, const std::string& source, const std::string& charmap) : category(category) {
        char dir[] = "/tmp/zorv-locale-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        path = dir;
        const std::string name = source + "." + charmap;
        const std::string make = "localedef -i " + source + " -f " + charmap + " " + path + "/" + name +
                                 " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        const char* locpath = std::getenv("LOCPATH");
        hadLocpath = locpath != nullptr;
        if (hadLocpath) oldLocpath = locpath;
        setenv("LOCPATH", path.c_str(), 1);
        before = std::setlocale(category, nullptr);
        set = std::setlocale(category, name.c_str()) != nullptr;
    }
    ~MadeLocale() {
        if (set) std::setlocale(category, before.c_str());
        if (hadLocpath)
            setenv("LOCPATH", oldLocpath.c_str(), 1);
        else
            unsetenv("LOCPATH");
        if (!path.empty()) std::system(("rm -rf " + path).c_str());
    }
    MadeLocale(const MadeLocale&) = delete;
    MadeLocale& operator=(const MadeLocale&) = delete;

    bool empty() const { return !set; }
    static bool underCi() {
        const char* ci = std::getenv("CI");
        return ci != nullptr && std::string(ci) == "true";
    }

private:
    const int category;
    std::string path, before, oldLocpath;
    bool hadLocpath = false, set = false;
};

} // namespace zorvtest

// Skips (or, under CI, fails) the current test when `locale` could not be made.
#define SKIP_WITHOUT_LOCALE(locale, what)                                                                          \
    do {                                                                                                             \
        if ((locale).empty()) {                                                                                      \
            if (::zorvtest::MadeLocale::underCi()) FAIL() << "no " << (what) << " locale could be made";           \
            GTEST_SKIP() << "no " << (what) << " locale could be made";                                              \
        }                                                                                                            \
    } while (false)

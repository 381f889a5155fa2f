#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/watchdog.h"
#include "zorv/cache/failingAllocations.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvcommon/metadataHolder.h"
#include "zorvcommon/rwxLock.h"
#include "zorvcommon/stringUtil.h"
#include "zorvcommon/timeStamp.h"
#include "zorvcommon/trace.h"

using namespace zorv;

TEST(Metadata, SettersKeepOtherMembersAndStringReadRules) {
    Metadata m;
    EXPECT_EQ(m.type, Metadata::NOTHING);
    EXPECT_EQ(m.getStringValue(), "");
    m.setStringValue("text");
    m.setBoolValue(true);
    EXPECT_EQ(m.type, Metadata::BOOL);
    EXPECT_EQ(m.getStringValue(), "text"); // the old text stays
    m.setIntValue(1000);
    try {
        m.getStringValue();
        FAIL() << "INT entries have no string value";
    } catch (const ZorvIncorrectUsageException& e) {
        EXPECT_STREQ(e.what(), "Wrong type of metadata");
    }
    EXPECT_EQ(m.toString(), "1000");
}

TEST(MetadataHolder, LookupOwnThenDefaultsAndFeatures) {
    MetadataHolder h;
    MetadataHolder::getDefaultsMeta()["test.default"] = Metadata("fromDefaults");
    EXPECT_TRUE(h.hasMeta("test.default"));
    EXPECT_EQ(h.getMeta("test.default").getStringValue(), "fromDefaults");
    h["test.default"].setStringValue("own");
    EXPECT_EQ(h.getMeta("test.default").getStringValue(), "own");

    // A miss throws and inserts nothing.
    EXPECT_THROW(h.getMeta("test.absent"), ZorvMetadataException);
    EXPECT_FALSE(h.hasOwnMeta("test.absent"));
    // operator[] inserts a NOTHING entry.
    EXPECT_EQ(h["test.inserted"].type, Metadata::NOTHING);
    EXPECT_TRUE(h.hasOwnMeta("test.inserted"));

    EXPECT_FALSE(h.hasFeature("test.flag"));
    h.setFeature("test.flag");
    EXPECT_TRUE(h.hasFeature("test.flag"));
    // Only a BOOL entry set to true is a feature.
    h["test.str"].setStringValue("x");
    h["test.str"].boolValue = true;
    EXPECT_FALSE(h.hasFeature("test.str"));

    MetadataHolder other;
    EXPECT_FALSE(h == other);
    EXPECT_TRUE(h == h);
    MetadataHolder::getDefaultsMeta()["test.default"] = Metadata();
}

TEST(Exceptions, CopyToBaseLosesSubclassAndMetadataText) {
    try {
        try {
            ZORV_LOG_THROW(ZorvNotFoundException("gone"));
        } catch (ZorvException& exc) {
            ZORV_LOG_THROW(exc); // throws a plain ZorvException with the message
        }
    } catch (ZorvNotFoundException&) {
        FAIL() << "the copy must be a plain ZorvException";
    } catch (ZorvException& e) {
        EXPECT_STREQ(e.what(), "gone");
    }
    ZorvMetadataException m("db.table", "app::Person", "Wrong value");
    EXPECT_NE(std::string(m.what()).find("db.table"), std::string::npos);
    EXPECT_NE(std::string(m.what()).find("app::Person"), std::string::npos);
}

TEST(Exceptions, RethrowKeepsDynamicTypeAndCatchMacrosHandle) {
    int solved = 0;
    try {
        try {
            throw ZorvDuplicateKeyException("dup");
        } catch (ZorvException& e) {
            ZORV_LOG_RETHROW(e);
        }
    } catch (ZorvDuplicateKeyException& e) {
        EXPECT_STREQ(e.what(), "dup");
        solved = 1;
    }
    EXPECT_EQ(solved, 1);
    try {
        throw ZorvInvalidStateException("state");
    } catch (ZorvNotFoundException& e) {
        ZORV_LOG_CAUGHT_AS(ZorvNotFoundException& e);
        FAIL() << e.what();
    } catch (ZorvException& e) {
        ZORV_LOG_CAUGHT_AS(ZorvException& e);
        EXPECT_STREQ(e.what(), "state");
        solved = 2;
        ZORV_LOG_SOLVED;
    }
    EXPECT_EQ(solved, 2);
}

namespace {

// A failure of a class the family does not know: passed on untouched.
class OwnFailure : public ZorvNotFoundException {
public:
    OwnFailure() : ZorvNotFoundException("own") {}
};

// What rethrowWithContext("ctx") makes of the thrown exception.
template <class Throw>
std::pair<const std::type_info*, std::string> withContext(Throw doThrow) {
    try {
        try {
            doThrow();
        } catch (...) {
            rethrowWithContext("ctx");
        }
    } catch (const std::exception& e) {
        return {&typeid(e), e.what()};
    }
    return {nullptr, ""};
}

} // namespace

TEST(Exceptions, ContextIsAddedAndTheExactClassKept) {
    struct Case {
        std::function<void()> doThrow;
        const std::type_info& type;
        std::string message;
    };
    const Case cases[] = {
        {[] { throw ZorvException("m"); }, typeid(ZorvException), "ctx: m"},
        {[] { throw ZorvNotFoundException("m"); }, typeid(ZorvNotFoundException), "ctx: m"},
        {[] { throw ZorvDuplicateKeyException("m"); }, typeid(ZorvDuplicateKeyException), "ctx: m"},
        {[] { throw ZorvIncorrectUsageException("m"); }, typeid(ZorvIncorrectUsageException), "ctx: m"},
        {[] { throw ZorvInvalidStateException("m"); }, typeid(ZorvInvalidStateException), "ctx: m"},
        {[] { throw ZorvNotSupportedException("m"); }, typeid(ZorvNotSupportedException), "ctx: m"},
        // Unchanged: the metadata failure names its place, the others are not ours to copy.
        {[] { throw ZorvMetadataException("db.table", "app::P", "m"); }, typeid(ZorvMetadataException),
         "m (metadata 'db.table' at app::P)"},
        {[] { throw OwnFailure(); }, typeid(OwnFailure), "own"},
        {[] { throw std::runtime_error("plain"); }, typeid(std::runtime_error), "plain"},
    };
    for (const Case& c : cases) {
        const auto got = withContext(c.doThrow);
        ASSERT_NE(got.first, nullptr) << c.message;
        EXPECT_EQ(*got.first, c.type) << c.message;
        EXPECT_EQ(got.second, c.message);
    }
}

TEST(TraceDeathTest, FailedAssertLogsAndExitsWith255) {
    EXPECT_EXIT(
        {
            LogWriter::init(LogWriter::ERROR, 0, "");
            int two = 2;
            ZORV_ASSERT(two == 3);
        },
        ::testing::ExitedWithCode(255), "ASSERT failed: two == 3");
    EXPECT_EXIT(
        {
            LogWriter::init(LogWriter::ERROR, 0, "");
            ZORV_UNREACHABLE;
        },
        ::testing::ExitedWithCode(255), "Unreachable code reached");
}

TEST(RWXLockDeathTest, UnlockWithoutAHoldEndsTheProcess) {
    EXPECT_EXIT(
        {
            LogWriter::init(LogWriter::ERROR, 0, "");
            RWXLock l;
            l.rlock();
            l.unlock();
            l.unlock();
        },
        ::testing::ExitedWithCode(255), "ASSERT failed: shared > 0");
}

TEST(StringUtil, SplitKeepsEmptyPiecesAndJoins) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {""}},
        {"abc", {"abc"}},
        {"a$b", {"a", "b"}},
        {"$$", {"", "", ""}},
        {"$a$$b$", {"", "a", "", "b", ""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out;
        StringUtil::splitString(c.text, "$", out, false);
        EXPECT_EQ(out, c.pieces) << c.text;
        EXPECT_EQ(StringUtil::joinStrings(out, "$"), c.text);
    }
    EXPECT_TRUE(StringUtil::isPlainIdentifier("sp_1"));
    EXPECT_FALSE(StringUtil::isPlainIdentifier("1sp"));
    EXPECT_FALSE(StringUtil::isPlainIdentifier("a; DROP"));
    EXPECT_FALSE(StringUtil::isPlainIdentifier(""));
}

TEST(TimeStamp, MicrosecondsAndSaturation) {
    TimeStamp a = TimeStamp::fromMicros(1000000);
    EXPECT_EQ((a + 5000000) - a, 5000000);
    EXPECT_EQ((a + 1800000000L) - a, 1800000000L);
    TimeStamp far = a + LONG_MAX;
    EXPECT_GT(far, a); // saturates instead of wrapping
    EXPECT_EQ(far - TimeStamp::fromMicros(-1000000), LONG_MAX);
    TimeStamp n1 = TimeStamp::now(), n2 = TimeStamp::now();
    EXPECT_LE(n1, n2);
}

// Every point fromMicros makes reads back as it was, the limits of long
// included: a point saturated at the low end (now + LONG_MIN) is a point
// like any other, read, compared and subtracted without overflowing.
TEST(TimeStamp, EveryPointReadsBackToTheLimitsOfLong) {
    for (long micros : {LONG_MIN, LONG_MIN + 1, -1000001L, -1000000L, -1L, 0L, 1L, 999999L, LONG_MAX - 1, LONG_MAX}) {
        SCOPED_TRACE(micros);
        const TimeStamp t = TimeStamp::fromMicros(micros);
        EXPECT_EQ(t.micros(), micros);
        EXPECT_GE(t.tv.tv_usec, 0);
        EXPECT_LT(t.tv.tv_usec, 1000000);
        EXPECT_EQ(t - TimeStamp::fromMicros(0), micros);
    }
    const TimeStamp a = TimeStamp::fromMicros(1000000);
    const TimeStamp low = TimeStamp::fromMicros(-1000000) + LONG_MIN;
    EXPECT_EQ(low.micros(), LONG_MIN);
    EXPECT_LT(low, a);
    EXPECT_EQ(a - low, LONG_MAX);
    EXPECT_EQ(low - a, LONG_MIN);
}

TEST(LogWriter, FileReceivesMaskedLinesOnly) {
    std::string path = ::testing::TempDir() + "zorv_log_test_" + std::to_string(::getpid()) + ".log";
    std::remove(path.c_str());
    LogWriter::init(0, LogWriter::WARNING, path);
    LogWriter::logWarning("a warning");
    LogWriter::logMsg(LogWriter::DEBUG, "a debug line");
    LogWriter::init(LogWriter::defaultTraceMaskTTY, 0, ""); // closes the file
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::remove(path.c_str());
    std::string text(buf, n);
    EXPECT_NE(text.find("WARNING a warning"), std::string::npos) << text;
    EXPECT_EQ(text.find("a debug line"), std::string::npos);
}

namespace {

// In a process of its own (the size limit and the signal are the
// process's): two lines, the second cut short by the file's size limit.
void logTwoLinesTheSecondCutShort(const std::string& path) {
    std::signal(SIGXFSZ, SIG_IGN); // the write fails instead of ending the process
    LogWriter::init(0, LogWriter::WARNING, path);
    LogWriter::logWarning("first");
    struct stat st;
    struct rlimit unlimited;
    if (::stat(path.c_str(), &st) != 0 || ::getrlimit(RLIMIT_FSIZE, &unlimited) != 0) std::exit(2);
    struct rlimit limited = unlimited;
    limited.rlim_cur = static_cast<rlim_t>(st.st_size) + 40; // into the body of the next line
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) std::exit(3);
    LogWriter::logWarning("second, cut short");
    if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) std::exit(4);
}

// The file those two lines went to holds the first whole, the second cut
// short, then each of `after` as a whole WARNING line; the file is removed.
void expectACutLineFollowedBy(const std::string& path, const std::vector<std::string>& after) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(path.c_str());
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} WARNING )";
    ASSERT_EQ(lines.size(), 2 + after.size());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "first"))) << lines[0];
    EXPECT_EQ(lines[1].find("WARNING secon"), 27u) << lines[1];
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[2 + i], std::regex(stamp + after[i]))) << lines[2 + i];
}

} // namespace

// A line the log file takes only in part (here the file reaches the
// process's size limit half-way through it: a short write, then an error)
// is ended before the next line is written, so that line stands whole on
// its own once the file takes lines again.
TEST(LogWriterDeathTest, ALineCutShortLeavesTheNextLineWhole) {
    const std::string path = ::testing::TempDir() + "zorv_log_cut_" + std::to_string(::getpid()) + ".log";
    std::remove(path.c_str());
    EXPECT_EXIT(
        {
            logTwoLinesTheSecondCutShort(path);
            LogWriter::logWarning("third");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    expectACutLineFollowedBy(path, {"third"});
}

namespace {

// In a process of its own: runs `operation` once with each of its
// allocations failing in turn, then once more whole, then logs one more
// line. A lock the writer left taken on a failure hangs the next call,
// which the watchdog ends (status 134 instead of 0).
[[noreturn]] void failEachAllocationOf(const std::function<void()>& operation) {
    zorvtest::Watchdog watchdog(10);
    for (long skip = 0;; ++skip) {
        zorvtest::failAllocationAfter(skip);
        try {
            operation();
        } catch (const std::bad_alloc&) {
        }
        if (zorvtest::disarmAllocationFailure()) break; // it ran whole
    }
    LogWriter::logWarning("after");
    std::exit(0);
}

} // namespace

// Running out of memory inside the writer (making it, reporting a file it
// cannot open, ending a line cut short) reaches the caller as bad_alloc and
// leaves the writer's locks free: the next init and the next line go on,
// and the line after a cut one still stands whole.
TEST(LogWriterDeathTest, RunningOutOfMemoryLeavesTheWriterUsable) {
    const std::string dir = ::testing::TempDir();
    const std::string unopenable = dir + "zorv_no_such_dir_" + std::to_string(::getpid()) + "/x.log";
    const std::string cutPath = dir + "zorv_log_oom_" + std::to_string(::getpid()) + ".log";
    std::remove(cutPath.c_str());
    // Each case runs in a copy of this process as it is here: with no writer
    // yet when this test runs alone (as ctest runs it), so that the first
    // case makes it.
    struct Case {
        const char* name;
        std::function<void()> setUp, operation;
    } cases[] = {
        {"the first init", [] {}, [] { LogWriter::init(LogWriter::WARNING, 0, ""); }},
        {"an init whose file cannot be opened", [] { LogWriter::init(LogWriter::WARNING, 0, ""); },
         [&] { LogWriter::init(LogWriter::WARNING, LogWriter::WARNING, unopenable); }},
        {"the line after one cut short", [&] { logTwoLinesTheSecondCutShort(cutPath); },
         [] { LogWriter::logWarning("third"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                c.setUp();
                failEachAllocationOf(c.operation);
            },
            ::testing::ExitedWithCode(0), "");
    }
    expectACutLineFollowedBy(cutPath, {"third", "after"});
}

// A log file that cannot be opened is said on the terminal even when no
// line type goes there: otherwise every line asked for the file would be
// lost without a word. Logging to the terminal goes on as configured.
TEST(LogWriter, AFileThatCannotBeOpenedIsReportedOnTheTerminalWhateverItsMask) {
    const std::string path = ::testing::TempDir() + "zorv_no_such_dir_" + std::to_string(::getpid()) + "/x.log";
    for (int ttyMask : {0, static_cast<int>(LogWriter::WARNING), LogWriter::defaultTraceMaskTTY}) {
        SCOPED_TRACE(ttyMask);
        ::testing::internal::CaptureStderr();
        LogWriter::init(ttyMask, LogWriter::WARNING, path);
        LogWriter::logMsg(LogWriter::INFO, "an info line");
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("ERROR Cannot open log file '" + path + "'"), std::string::npos) << said;
        EXPECT_EQ(said.find("an info line"), std::string::npos) << said;
    }
    LogWriter::init(LogWriter::defaultTraceMaskTTY, 0, "");
}

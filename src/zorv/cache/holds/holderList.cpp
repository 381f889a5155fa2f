#include "zorv/cache/holds/holderList.h"

#include <memory>

namespace zorv {

void HolderList::reserveMore() {
    if (spilled) {
        tail.more->reserve(count);
        return;
    }
    // Room first: a failure leaves the list as it was.
    std::unique_ptr<std::vector<std::thread::id>> made(new std::vector<std::thread::id>());
    made->reserve(count);
    made->push_back(tail.second);
    tail.more = made.release();
    spilled = 1;
}

} // namespace zorv

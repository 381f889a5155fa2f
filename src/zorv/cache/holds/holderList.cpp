#include "zorv/cache/holds/holderList.h"

namespace zorv {

void HolderList::reserveMore() {
    if (!more) more.reset(new std::vector<std::thread::id>());
    more->reserve(count + 1 - inlineCount);
}

} // namespace zorv

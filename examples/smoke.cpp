// Smoke program: starts the type library and checks a value round trip.
#include <cstdio>

#include "zorvcommon/logWriter.h"
#include "zorvmeta/enhancedNumber.h"
#include "zorvmeta/enhancedString.h"
#include "zorvmeta/typeManager.h"
#include "zorvmeta/zorvMeta.h"

int main() {
    zorv::ZorvMeta::init(zorv::LogWriter::defaultTraceMaskTTY, 0, "");
    zorv::ENumber<int> n(41);
    ++n;
    zorv::EString s("zorv");
    std::printf("types registered: %zu\n", zorv::TypeManager::getTypesMap().size());
    std::printf("value %s, text %s, dirty %d\n", n.toString().c_str(), s.toString().c_str(), n.isDirty());
    return n.get() == 42 && n.isDirty() ? 0 : 1;
}

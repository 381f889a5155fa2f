// One tagged metadata value: an int, a string, a bool, a pointer or nothing.
//
// Setting a value of one kind changes `type` and that member only; the other
// members keep what they held. A POINTER value is never owned.
#pragma once

#include <string>

namespace zorv {

class Metadata {
public:
    enum MetadataType { INT = 0, STRING = 1, BOOL = 2, POINTER = 3, NOTHING = 4 };

    Metadata() = default;
    Metadata(int value) : intValue(value), type(INT) {}                              // NOLINT(implicit)
    Metadata(const char* value) : stringValue(value), type(STRING) {}                // NOLINT(implicit)
    Metadata(const std::string& value) : stringValue(value), type(STRING) {}         // NOLINT(implicit)
    Metadata(bool value) : boolValue(value), type(BOOL) {}                           // NOLINT(implicit)
    Metadata(void* value) : pointerValue(value), type(POINTER) {}                    // NOLINT(implicit)

    void setIntValue(int v) { type = INT; intValue = v; }
    void setStringValue(std::string v) { type = STRING; stringValue = std::move(v); }
    void setBoolValue(bool v) { type = BOOL; boolValue = v; }
    void setPointerValue(void* v) { type = POINTER; pointerValue = v; }

    int getIntValue() const { return intValue; }
    bool getBoolValue() const { return boolValue; }
    void* getPointerValue() const { return pointerValue; }
    // The text of the entry; throws ZorvIncorrectUsageException
    // "Wrong type of metadata" for an INT entry.
    std::string getStringValue() const;
    operator const std::string() const { return getStringValue(); } // NOLINT(implicit)

    MetadataType getType() const { return type; }
    bool isEmpty() const { return type == NOTHING; }
    // The value's text for any kind: INT in decimal, BOOL "true"/"false",
    // POINTER as an address, NOTHING empty.
    std::string toString() const;
    bool operator==(const Metadata& o) const;

    int intValue = 0;
    bool boolValue = false;
    void* pointerValue = nullptr;
    std::string stringValue;
    MetadataType type = NOTHING;
};

} // namespace zorv

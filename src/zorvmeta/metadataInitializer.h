// Application hook that sets metadata when the type library starts.
//
// `initialize` runs inside ZorvMeta::init after the type hierarchy is
// resolved and before any type's own zorvInit hook, so hooks see (and may
// respect) what it set. Typical use: global defaults and metadata on types
// the application does not own.
#pragma once

namespace zorv {

class MetadataInitializer {
public:
    virtual ~MetadataInitializer();
    virtual void initialize() = 0;
};

} // namespace zorv

// Statement features: the driver supplies every statement text the mapping
// layer runs. A driver carries each feature it offers under
// "db.driver.feature." + the feature's name (Driver::getFeature<T>), owns
// it, and may be asked for a text on every operation: the library keeps no
// statement text between calls (the mapping statements feature keeps the
// texts of recent query shapes itself, see QueryTexts).
//
// Texts take their values as bound parameters only; positions count from 1,
// inputs and outputs apart. The positions each caller binds are stated on
// each operation.
#pragma once

#include <string>

namespace zorv {

class Feature {
public:
    virtual ~Feature();
};

} // namespace zorv

/*
 * Keeps a process-wide started flag, set by init and cleared by shutdown; init first sets up the
 * log writer when it is absent or reconfiguration is asked.
 */
#include "zorvdb/zorvDb.h"

#include <atomic>

#include "zorvcommon/logWriter.h"

namespace zorv {

namespace {
std::atomic<bool> started{false};
}

void ZorvDb::init(bool reconfigureLog, int traceMaskTTY, int traceMask, const std::string& logFileName) {
    if (!LogWriter::isInitialized() || reconfigureLog) LogWriter::init(traceMaskTTY, traceMask, logFileName);
    started = true;
}

void ZorvDb::shutdown(bool) { started = false; }

bool ZorvDb::isStarted() { return started; }

} // namespace zorv

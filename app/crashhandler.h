#pragma once

#include <QString>

// Post-mortem records for fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT).
//
// On a crash the handler creates "<workDir>/dmp/", writes "yyyy_MM_dd_hh_mm_ss.dmp" (local time)
// holding the signal, faulting address, si_code, thread id and a symbolised backtrace, logs
// "errCode: ", "errAddr: ", "errFlag: ", "errPara: " and "exit er4" on stderr and ends the process
// with status 128 + signal. Everything it needs is prepared by install(); the handler itself only
// does async-signal-safe work and runs on an alternate stack so a stack overflow is recorded too.
namespace CrashHandler {

// Installs the handlers for the whole process. workDir empty means the current directory.
// Returns false when the handlers could not be installed (logged). Calling it again re-targets
// the directory.
bool install(const QString &workDir = QString());

} // namespace CrashHandler

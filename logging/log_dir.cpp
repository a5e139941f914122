// Saving a run into the log directory.
// TODO: the directory layout, the three files, "latest", modes, owners and
// the size limit.

#include "logging/logger.h"

namespace vorta {

void LoggerBase::save() {}
std::string LoggerBase::getLogDirPath() { return ""; }
int LoggerBase::createDirAndChangePermission(std::string) { return 0; }
int LoggerBase::logRootDirExceedLimit() { return 1; }
void LoggerBase::saveCsv(std::string) {}
void LoggerBase::saveLog(std::string) {}
void LoggerBase::createFinishFlagFile(std::string) {}
int LoggerBase::changePermission(std::string, bool) { return 0; }
int LoggerBase::changeSymbolicPermission(std::string) { return 0; }
std::string LoggerBase::getBuildFingerprint() { return ""; }
std::string LoggerBase::getBootimageBuildFingerprint() { return ""; }

}  // namespace vorta

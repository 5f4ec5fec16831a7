/*
 * Defines the server's numbered errors and lists them. Each entry joins a code, its own identifier
 * as a string and the message that Error::Text() prints after the code; errors keep the entry's
 * address, so an entry is the identity as well as the text. All belong to kServerErrors, where
 * Is() matches by code, so a code must not be used twice. The constexpr constructor and literal
 * arguments let the entries be initialized before any code runs, so other static initializers can
 * use them. A new error needs a definition, a line in AllErrors() and a higher count in the table
 * test.
 */
#include "foundation/cust_error/errors.h"

namespace cust_error {

// Codes 10001 to 10018 and 100019 to 100022 concern bases. The table test expects this entry at
// the front of AllErrors(), so new ones go after it.
const ErrorEntry BaseNotFound{kServerErrors, 10001, "BaseNotFound", "base not found"};
// err == BaseInUsed holds only for the bare entry; once a context or cause is attached, Is() is
// needed to recognise it.
const ErrorEntry BaseInUsed{kServerErrors, 10002, "BaseInUsed", "base in used"};
const ErrorEntry BaseNoFreeDiskSpace{kServerErrors, 10003, "BaseNoFreeDiskSpace", "no free disk space"};
const ErrorEntry BaseInvalidPath{kServerErrors, 10004, "BaseInvalidPath", "invalid path base"};
const ErrorEntry BaseCannotByMoved{kServerErrors, 10005, "BaseCannotByMoved", "base cannot be moved"};
const ErrorEntry BaseAlreadyExist{kServerErrors, 10006, "BaseAlreadyExist", "base already exist"};
const ErrorEntry BaseAlreadyConnect{kServerErrors, 10007, "BaseAlreadyConnect", "base already connection"};
const ErrorEntry BaseIdNotFound{kServerErrors, 10008, "BaseIdNotFound", "base id not found"};
const ErrorEntry BaseNotOpened{kServerErrors, 10009, "BaseNotOpened", "base not opened"};
// Shares its message with IncorrectBaseName, 11002. In a log the number alone tells the two apart,
// and Is() keeps them distinct.
const ErrorEntry BaseIncorrectName{kServerErrors, 10010, "BaseIncorrectName", "incorrect base name"};
const ErrorEntry BaseIncorrectId{kServerErrors, 10011, "BaseIncorrectId", "incorrect base id"};
const ErrorEntry BaseCorrupted{kServerErrors, 10012, "BaseCorrupted", "base corrupted"};
const ErrorEntry BaseIncorrectSize{kServerErrors, 10013, "BaseIncorrectSize", "incorrect base size"};
const ErrorEntry BaseUnknownFormat{kServerErrors, 10014, "BaseUnknownFormat", "unknown base format"};
const ErrorEntry BaseIndexCorrupted{kServerErrors, 10015, "BaseIndexCorrupted", "base index corrupted"};
const ErrorEntry BaseBlockDataCorrupt{kServerErrors, 10016, "BaseBlockDataCorrupt", "base block data corrupt"};
// Separate from BaseIdNotFound, 10008, and BaseIncorrectId, 10011: its message reports an id
// already taken.
const ErrorEntry BaseIdBusy{kServerErrors, 10017, "BaseIdBusy", "base id is already used"};
const ErrorEntry BaseIncorrectIndexCacheSize{kServerErrors, 10018, "BaseIncorrectIndexCacheSize", "incorrect base index size"};
// Six digits from here to BaseOldFormat. The number is compared whole, so a range test for 10000
// to 10999 would miss these four. Text() gives "#100019 base is busy", which the tests pin.
const ErrorEntry BaseBusy{kServerErrors, 100019, "BaseBusy", "base is busy"};
const ErrorEntry BaseFilesAlreadyExist{kServerErrors, 100020, "BaseFilesAlreadyExist", "base files already exist"};
const ErrorEntry BaseInstanceNotFound{kServerErrors, 100021, "BaseInstanceNotFound", "base instance not found"};
const ErrorEntry BaseOldFormat{kServerErrors, 100022, "BaseOldFormat", "base old format"};
// Start of the 11000 codes, whose messages are about packets, request parameters, series and
// properties, among others.
const ErrorEntry BadPacket{kServerErrors, 11001, "BadPacket", "bad packet"};
const ErrorEntry IncorrectBaseName{kServerErrors, 11002, "IncorrectBaseName", "incorrect base name"};
const ErrorEntry IncorrectNewBaseProperties{kServerErrors, 11003, "IncorrectNewBaseProperties", "incorrect new base properties"};
// 11004 is not in the table. Codes are not contiguous, so an entry cannot be found by subtracting
// a base number from its code.
const ErrorEntry IncorrectParamValue{kServerErrors, 11005, "IncorrectParamValue", "incorrect value"};
const ErrorEntry IncorrectParamValueType{kServerErrors, 11006, "IncorrectParamValueType", "incorrect value type"};
const ErrorEntry IncorrectParamTime{kServerErrors, 11007, "IncorrectParamTime", "incorrect time"};
const ErrorEntry IncorrectParamQuality{kServerErrors, 11008, "IncorrectParamQuality", "incorrect quality"};
const ErrorEntry IncorrectParamCP{kServerErrors, 11009, "IncorrectParamCP", "incorrect cp"};
const ErrorEntry IncorrectParamTimeMin{kServerErrors, 11010, "IncorrectParamTimeMin", "incorrect time min"};
// Six digits, though its neighbours have five: 110011 lies between 11010 and 11012 in the list but
// far above both by value. The tests pin "#110011 incorrect time max".
const ErrorEntry IncorrectParamTimeMax{kServerErrors, 110011, "IncorrectParamTimeMax", "incorrect time max"};
const ErrorEntry IncorrectParamAlgorithms{kServerErrors, 11012, "IncorrectParamAlgorithms", "incorrect algorithms"};
const ErrorEntry IncorrectParamLogin{kServerErrors, 11013, "IncorrectParamLogin", "incorrect login"};
// The message reads as a status, not a failure, but as an Error it still tests true in if (err).
const ErrorEntry IncorrectSendAuthorizationCode{kServerErrors, 11014, "IncorrectSendAuthorizationCode", "send authorization status"};
const ErrorEntry IncorrectSeriesId{kServerErrors, 11029, "IncorrectSeriesId", "incorrect series id"};
const ErrorEntry IncorrectSeriesIdExist{kServerErrors, 11030, "IncorrectSeriesIdExist", "incorrect series id exist"};
const ErrorEntry IncorrectSeriesName{kServerErrors, 11031, "IncorrectSeriesName", "incorrect series name"};
// The name string repeats the identifier letter for letter, here as elsewhere in the table; a
// rename has to touch the identifier, the string and AllErrors().
const ErrorEntry IncorrectNewSeriesPropertes{kServerErrors, 11032, "IncorrectNewSeriesPropertes", "incorrect new series properties"};
const ErrorEntry IncorrectNewSeriesName{kServerErrors, 11033, "IncorrectNewSeriesName", "incorrect new series name"};
const ErrorEntry IncorrectNewSeriesType{kServerErrors, 11034, "IncorrectNewSeriesType", "incorrect new series type"};
// Same message as SeriesNotFound, 16006, under another code. Code that must handle either has to
// test for both entries.
const ErrorEntry IncorrectSeriesNotFound{kServerErrors, 11035, "IncorrectSeriesNotFound", "series not found"};
const ErrorEntry IncorrectSeriesList{kServerErrors, 11036, "IncorrectSeriesList", "incorrect series list"};
const ErrorEntry IncorrectNewSeriesId{kServerErrors, 11037, "IncorrectNewSeriesId", "incorrect new series id"};
// ChangeProperties returns this when the listener cannot be moved and the address alone changed;
// the move's own text goes in front, as in "in use: #11040 invalid ip address".
const ErrorEntry IncorrectPropIpAddres{kServerErrors, 11040, "IncorrectPropIpAddres", "invalid ip address"};
// Takes precedence over 11040 in ChangeProperties: a failed move reports the port whenever the
// port changed, even if the address changed too.
const ErrorEntry IncorrectPropIpPort{kServerErrors, 11041, "IncorrectPropIpPort", "invalid ip port"};
const ErrorEntry IncorrectPropDbPath{kServerErrors, 11042, "IncorrectPropDbPath", "invalid value db path properties"};
const ErrorEntry IncorrectPropCPU{kServerErrors, 11043, "IncorrectPropCPU", "invalid value cpu properties"};
const ErrorEntry IncorrectPropReadCacheSize{kServerErrors, 11044, "IncorrectPropReadCacheSize", "invalid value read_cache_size properties"};
const ErrorEntry IncorrectPropLoopingType{kServerErrors, 11045, "IncorrectPropLoopingType", "invalid looping type"};
const ErrorEntry IncorrectPropLoopingDuration{kServerErrors, 11046, "IncorrectPropLoopingDuration", "invalid looping duration"};
// CheckProperty and SetProperty return this bare for a value of the wrong kind, such as a text for
// "port", so == recognises it as well as Is().
const ErrorEntry IncorrectPropInst{kServerErrors, 11047, "IncorrectPropInst", "incorrect new properties"};
const ErrorEntry IncorrectAutoRepair{kServerErrors, 11048, "IncorrectAutoRepair", "incorrect auto repair status"};
const ErrorEntry IncorrectSearchString{kServerErrors, 11050, "IncorrectSearchString", "invalid string for search"};
const ErrorEntry IncorrectBaseStatus{kServerErrors, 11051, "IncorrectBaseStatus", "incorrect base status"};
// Bases have 11052 and 11053 for a transit key and value; the series counterparts are 16007 and
// 16008.
const ErrorEntry IncorrectBaseTransitValueKey{kServerErrors, 11052, "IncorrectBaseTransitValueKey", "incorrect base transit value key"};
const ErrorEntry IncorrectBaseTransitValue{kServerErrors, 11053, "IncorrectBaseTransitValue", "incorrect base transit value"};
// By its message this means a duplicate id, not a malformed one; RequestNotFound below is the
// opposite case.
const ErrorEntry IncorrectPacketId{kServerErrors, 11056, "IncorrectPacketId", "package with id already exists"};
const ErrorEntry RequestNotFound{kServerErrors, 11057, "RequestNotFound", "request id not found"};
const ErrorEntry IncorrectUserNotFound{kServerErrors, 13000, "IncorrectUserNotFound", "user not found"};
const ErrorEntry IncorrectLogin{kServerErrors, 13001, "IncorrectLogin", "bad login"};
// Does not say which of the two was wrong; 13001 and 13007 name the login and the password alone.
const ErrorEntry IncorrectLoginOrPassword{kServerErrors, 13002, "IncorrectLoginOrPassword", "incorrect login or password"};
const ErrorEntry IncorrectLoginLength{kServerErrors, 13003, "IncorrectLoginLength", "incorrect login length"};
const ErrorEntry ErrorCantRemoveUser{kServerErrors, 13004, "ErrorCantRemoveUser", "cant remove this user"};
const ErrorEntry IncorrectAccesDenied{kServerErrors, 13006, "IncorrectAccesDenied", "permission denied"};
const ErrorEntry IncorrectPassword{kServerErrors, 13007, "IncorrectPassword", "incorrect password"};
// 13014 and 13016 stand before 13009 here and in AllErrors(). The list is in table order, not code
// order, so a binary search by code would fail.
const ErrorEntry IncorrectTokenLength{kServerErrors, 13014, "IncorrectTokenLength", "incorrect token length"};
const ErrorEntry IncorrectTokenAlreadyUsed{kServerErrors, 13016, "IncorrectTokenAlreadyUsed", "token already used"};
const ErrorEntry IncorrectUserInst{kServerErrors, 13009, "IncorrectUserInst", "incorrect user properties"};
// 130010 is a six-digit code, distinct from 13010, which the table does not hold.
const ErrorEntry IncorrectUserToken{kServerErrors, 130010, "IncorrectUserToken", "incorrect token"};
const ErrorEntry IncorrectUserExist{kServerErrors, 13011, "IncorrectUserExist", "user already exist"};
const ErrorEntry UserCanNotByChanged{kServerErrors, 13013, "UserCanNotByChanged", "this user cannot be changed"};
// The data codes run from 14000 to 14011 and go on with 140012 and 140013.
const ErrorEntry DataRecNotFound{kServerErrors, 14000, "DataRecNotFound", "rec not found"};
const ErrorEntry DataBadValueFormat{kServerErrors, 14001, "DataBadValueFormat", "bad value format"};
// Wrapping a cause with Error::Wrap keeps the text at "#14002 data context done"; the cause is
// reached through Cause() or Is(), not the text.
const ErrorEntry DataContextDone{kServerErrors, 14002, "DataContextDone", "data context done"};
const ErrorEntry DataIncorrectLimit{kServerErrors, 14003, "DataIncorrectLimit", "incorrect limit from select"};
const ErrorEntry DataIncorrectCP{kServerErrors, 14004, "DataIncorrectCP", "incorrect CP"};
const ErrorEntry DataIncorrectDirection{kServerErrors, 14005, "DataIncorrectDirection", "incorrect direction"};
const ErrorEntry DataTimeout{kServerErrors, 14006, "DataTimeout", "timeout"};
const ErrorEntry DataInvalidTimeDiapason{kServerErrors, 14007, "DataInvalidTimeDiapason", "invalid time diapason"};
const ErrorEntry DataInvalidTimeBlockId{kServerErrors, 14008, "DataInvalidTimeBlockId", "invalid data block id"};
const ErrorEntry DataInsertDataOutDiapason{kServerErrors, 14009, "DataInsertDataOutDiapason", "insert data out diapason"};
// The name speaks of a class, the message of a type; Text() shows "invalid data type".
const ErrorEntry DataClassMissMatch{kServerErrors, 14010, "DataClassMissMatch", "invalid data type"};
const ErrorEntry DataNextDataIndex{kServerErrors, 14011, "DataNextDataIndex", "invalid next data index"};
// The message is Russian for "integrity of blob data violated" and is stored as UTF-8, two bytes
// to a Cyrillic letter, so its size() is not its letter count. Keep the file's encoding: the tests
// compare the text byte by byte.
const ErrorEntry DataBadBlobFormat{kServerErrors, 140012, "DataBadBlobFormat", "нарушена целостность данных типа blob"};
// For data in general; IncorrectSeriesEmptyData, 16020, is the entry that names a series.
const ErrorEntry DataEmptyData{kServerErrors, 140013, "DataEmptyData", "empty data"};
// Tasks use 15020 to 15032 and schedules 15040 to 15048, with parallel entries for id, existence,
// lookup and deletion.
const ErrorEntry IncorrectParamTaskId{kServerErrors, 15020, "IncorrectParamTaskId", "incorrect task id"};
const ErrorEntry IncorrectParamTaskName{kServerErrors, 15021, "IncorrectParamTaskName", "incorrect task name"};
const ErrorEntry IncorrectTaskNotFound{kServerErrors, 15022, "IncorrectTaskNotFound", "task not found"};
const ErrorEntry IncorrectTaskType{kServerErrors, 15023, "IncorrectTaskType", "incorrect task type"};
const ErrorEntry IncorrectTaskState{kServerErrors, 15024, "IncorrectTaskState", "incorrect task state"};
const ErrorEntry IncorrectTaskParameters{kServerErrors, 15025, "IncorrectTaskParameters", "incorrect task parameters"};
const ErrorEntry IncorrectTaskInst{kServerErrors, 15026, "IncorrectTaskInst", "invalid task instance"};
const ErrorEntry IncorrectTaskBackupName{kServerErrors, 15027, "IncorrectTaskBackupName", "invalid backup name"};
const ErrorEntry IncorrectTaskBackupPath{kServerErrors, 15028, "IncorrectTaskBackupPath", "invalid backup path"};
const ErrorEntry IncorrectTaskBackupSeriesList{kServerErrors, 15029, "IncorrectTaskBackupSeriesList", "invalid backup series list"};
// Its schedule twin is 15043. Both messages refuse to delete something that has not been stopped.
const ErrorEntry IncorrectDeleteNotStopTask{kServerErrors, 15030, "IncorrectDeleteNotStopTask", "cant delete not stop task"};
const ErrorEntry IncorrectTaskExist{kServerErrors, 15031, "IncorrectTaskExist", "task exist"};
const ErrorEntry IncorrectTaskNotLoaded{kServerErrors, 15032, "IncorrectTaskNotLoaded", "task not loaded"};
// The messages from here to 15048 contain the word schedule, which sets them apart from the task
// ones in a log.
const ErrorEntry IncorrectScheduleParamTaskId{kServerErrors, 15040, "IncorrectScheduleParamTaskId", "incorrect schedule task id"};
const ErrorEntry IncorrectScheduleExist{kServerErrors, 15041, "IncorrectScheduleExist", "schedule task exist"};
const ErrorEntry IncorrectScheduleTaskNotFound{kServerErrors, 15042, "IncorrectScheduleTaskNotFound", "schedule task not found"};
const ErrorEntry IncorrectScheduleDeleteNotStopTask{kServerErrors, 15043, "IncorrectScheduleDeleteNotStopTask", "cant delete not stop schedule task"};
const ErrorEntry IncorrectParamScheduleName{kServerErrors, 15044, "IncorrectParamScheduleName", "incorrect schedule name"};
const ErrorEntry IncorrectParamScheduleStartTime{kServerErrors, 15045, "IncorrectParamScheduleStartTime", "incorrect schedule start time"};
const ErrorEntry IncorrectParamScheduleRetryCount{kServerErrors, 15046, "IncorrectParamScheduleRetryCount", "incorrect schedule retry count"};
const ErrorEntry IncorrectParamScheduleInterval{kServerErrors, 15047, "IncorrectParamScheduleInterval", "incorrect schedule interval"};
const ErrorEntry IncorrectParamScheduleJobType{kServerErrors, 15048, "IncorrectParamScheduleJobType", "incorrect schedule job type"};
// The 16000 codes are a second series range beside 11029 to 11037; some messages recur there, so
// compare entries and not texts.
const ErrorEntry MapSeriesDataBroken{kServerErrors, 16000, "MapSeriesDataBroken", "map series data broken"};
// An id that is not found; 16002 is for the index and 16006 for the series itself.
const ErrorEntry SeriesIdNotFound{kServerErrors, 16001, "SeriesIdNotFound", "series id not found"};
const ErrorEntry SeriesIndexNotFound{kServerErrors, 16002, "SeriesIndexNotFound", "series index not found"};
// Message shared with IncorrectSeriesName, 11031: Text() differs only in the number.
const ErrorEntry SeriesIncorrectName{kServerErrors, 16003, "SeriesIncorrectName", "incorrect series name"};
const ErrorEntry SeriesIncorrectType{kServerErrors, 16004, "SeriesIncorrectType", "incorrect series type"};
const ErrorEntry SeriesIncorrectTimeMode{kServerErrors, 16005, "SeriesIncorrectTimeMode", "incorrect series time mode"};
const ErrorEntry SeriesNotFound{kServerErrors, 16006, "SeriesNotFound", "series not found"};
const ErrorEntry IncorrectSeriesTransitValueKey{kServerErrors, 16007, "IncorrectSeriesTransitValueKey", "incorrect series transit value key"};
const ErrorEntry IncorrectSeriesTransitValue{kServerErrors, 16008, "IncorrectSeriesTransitValue", "incorrect series transit value"};
const ErrorEntry IncorrectSetSeriesTransitValue{kServerErrors, 16009, "IncorrectSetSeriesTransitValue", "incorrect set series transit value"};
const ErrorEntry IncorrectInvalidSeriesClass{kServerErrors, 16011, "IncorrectInvalidSeriesClass", "invalid series class"};
const ErrorEntry IncorrectSeriesFormat{kServerErrors, 16012, "IncorrectSeriesFormat", "invalid series format"};
// Close to IncorrectSeriesId, 11029, whose message has "incorrect" where this one has "invalid".
const ErrorEntry SeriesInvalidId{kServerErrors, 16014, "SeriesInvalidId", "invalid series id"};
const ErrorEntry IncorrectSeriesEmptyData{kServerErrors, 16020, "IncorrectSeriesEmptyData", "series empty data"};
// 17001 and 17002 are the session errors; by its message, the second means the session is held by
// another connection.
const ErrorEntry TcpInvalidSession{kServerErrors, 17001, "TcpInvalidSession", "invalid session"};
const ErrorEntry TcpInvalidSessionBusy{kServerErrors, 17002, "TcpInvalidSessionBusy", "session busy other connection"};
const ErrorEntry GroupInvalidGroupInstData{kServerErrors, 18000, "GroupInvalidGroupInstData", "invalid group inst data"};
const ErrorEntry GroupInvalidId{kServerErrors, 18001, "GroupInvalidId", "invalid group id"};
const ErrorEntry GroupInvalidName{kServerErrors, 18002, "GroupInvalidName", "invalid group name"};
const ErrorEntry GroupInvalidComment{kServerErrors, 18003, "GroupInvalidComment", "invalid group comment"};
const ErrorEntry GroupTagsRefIsEmpty{kServerErrors, 18004, "GroupTagsRefIsEmpty", "array tags ref empty"};
// The message is about the group, not its tags; an empty tag array has 18004.
const ErrorEntry GroupTagsNotFound{kServerErrors, 18005, "GroupTagsNotFound", "group not found"};
const ErrorEntry GroupInvalidSeriesId{kServerErrors, 18007, "GroupInvalidSeriesId", "invalid group series id"};
// 19000 and 19002 concern the main configuration and process; BrokenConfigData, 21002, is a
// separate code for configuration data.
const ErrorEntry MainConfigBroken{kServerErrors, 19000, "MainConfigBroken", "main config broken"};
const ErrorEntry MainProcessAlreadyRun{kServerErrors, 19002, "MainProcessAlreadyRun", "main process already run"};
const ErrorEntry CoreInvalidDataPointer{kServerErrors, 21001, "CoreInvalidDataPointer", "zero data pointer"};
const ErrorEntry BrokenConfigData{kServerErrors, 21002, "BrokenConfigData", "broken config data"};
const ErrorEntry CacheEmpty{kServerErrors, 21003, "CacheEmpty", "cache not initialized"};
// The sole 22000 code. Its message ties it to a cancelled repair, unlike BaseIncorrectSize, 10013.
const ErrorEntry InvalidBaseSize{kServerErrors, 22001, "InvalidBaseSize", "repair cancel invalid base size"};
const ErrorEntry IndexDelSingleBlock{kServerErrors, 23001, "IndexDelSingleBlock", "cannot delete a single block"};
const ErrorEntry IndexDelLastBlock{kServerErrors, 23002, "IndexDelLastBlock", "cannot delete a last block"};
// The table test expects this entry at the back, so appending another after it in AllErrors()
// means changing that expectation too.
const ErrorEntry IndexNotFound{kServerErrors, 23003, "IndexNotFound", "index not found"};

// Lists the entries in definition order. It holds addresses because entries cannot be copied, and
// a pointer from here equals the address an Error keeps, so it can be dereferenced to build or
// compare errors. The list is maintained by hand: a definition alone does not add an entry.
const std::vector<const ErrorEntry*>& AllErrors() {
  // Built on the first call, once even with several threads calling; later calls return the same
  // vector.
  static const std::vector<const ErrorEntry*> all = {
      &BaseNotFound,
      &BaseInUsed,
      &BaseNoFreeDiskSpace,
      &BaseInvalidPath,
      &BaseCannotByMoved,
      &BaseAlreadyExist,
      &BaseAlreadyConnect,
      &BaseIdNotFound,
      &BaseNotOpened,
      &BaseIncorrectName,
      &BaseIncorrectId,
      &BaseCorrupted,
      &BaseIncorrectSize,
      &BaseUnknownFormat,
      &BaseIndexCorrupted,
      &BaseBlockDataCorrupt,
      &BaseIdBusy,
      &BaseIncorrectIndexCacheSize,
      &BaseBusy,
      &BaseFilesAlreadyExist,
      &BaseInstanceNotFound,
      &BaseOldFormat,
      &BadPacket,
      &IncorrectBaseName,
      &IncorrectNewBaseProperties,
      &IncorrectParamValue,
      &IncorrectParamValueType,
      &IncorrectParamTime,
      &IncorrectParamQuality,
      &IncorrectParamCP,
      &IncorrectParamTimeMin,
      &IncorrectParamTimeMax,
      &IncorrectParamAlgorithms,
      &IncorrectParamLogin,
      &IncorrectSendAuthorizationCode,
      &IncorrectSeriesId,
      &IncorrectSeriesIdExist,
      &IncorrectSeriesName,
      &IncorrectNewSeriesPropertes,
      &IncorrectNewSeriesName,
      &IncorrectNewSeriesType,
      &IncorrectSeriesNotFound,
      &IncorrectSeriesList,
      &IncorrectNewSeriesId,
      &IncorrectPropIpAddres,
      &IncorrectPropIpPort,
      &IncorrectPropDbPath,
      &IncorrectPropCPU,
      &IncorrectPropReadCacheSize,
      &IncorrectPropLoopingType,
      &IncorrectPropLoopingDuration,
      &IncorrectPropInst,
      &IncorrectAutoRepair,
      &IncorrectSearchString,
      &IncorrectBaseStatus,
      &IncorrectBaseTransitValueKey,
      &IncorrectBaseTransitValue,
      &IncorrectPacketId,
      &RequestNotFound,
      &IncorrectUserNotFound,
      &IncorrectLogin,
      &IncorrectLoginOrPassword,
      &IncorrectLoginLength,
      &ErrorCantRemoveUser,
      &IncorrectAccesDenied,
      &IncorrectPassword,
      &IncorrectTokenLength,
      &IncorrectTokenAlreadyUsed,
      &IncorrectUserInst,
      &IncorrectUserToken,
      &IncorrectUserExist,
      &UserCanNotByChanged,
      &DataRecNotFound,
      &DataBadValueFormat,
      &DataContextDone,
      &DataIncorrectLimit,
      &DataIncorrectCP,
      &DataIncorrectDirection,
      &DataTimeout,
      &DataInvalidTimeDiapason,
      &DataInvalidTimeBlockId,
      &DataInsertDataOutDiapason,
      &DataClassMissMatch,
      &DataNextDataIndex,
      &DataBadBlobFormat,
      &DataEmptyData,
      &IncorrectParamTaskId,
      &IncorrectParamTaskName,
      &IncorrectTaskNotFound,
      &IncorrectTaskType,
      &IncorrectTaskState,
      &IncorrectTaskParameters,
      &IncorrectTaskInst,
      &IncorrectTaskBackupName,
      &IncorrectTaskBackupPath,
      &IncorrectTaskBackupSeriesList,
      &IncorrectDeleteNotStopTask,
      &IncorrectTaskExist,
      &IncorrectTaskNotLoaded,
      &IncorrectScheduleParamTaskId,
      &IncorrectScheduleExist,
      &IncorrectScheduleTaskNotFound,
      &IncorrectScheduleDeleteNotStopTask,
      &IncorrectParamScheduleName,
      &IncorrectParamScheduleStartTime,
      &IncorrectParamScheduleRetryCount,
      &IncorrectParamScheduleInterval,
      &IncorrectParamScheduleJobType,
      &MapSeriesDataBroken,
      &SeriesIdNotFound,
      &SeriesIndexNotFound,
      &SeriesIncorrectName,
      &SeriesIncorrectType,
      &SeriesIncorrectTimeMode,
      &SeriesNotFound,
      &IncorrectSeriesTransitValueKey,
      &IncorrectSeriesTransitValue,
      &IncorrectSetSeriesTransitValue,
      &IncorrectInvalidSeriesClass,
      &IncorrectSeriesFormat,
      &SeriesInvalidId,
      &IncorrectSeriesEmptyData,
      &TcpInvalidSession,
      &TcpInvalidSessionBusy,
      &GroupInvalidGroupInstData,
      &GroupInvalidId,
      &GroupInvalidName,
      &GroupInvalidComment,
      &GroupTagsRefIsEmpty,
      &GroupTagsNotFound,
      &GroupInvalidSeriesId,
      &MainConfigBroken,
      &MainProcessAlreadyRun,
      &CoreInvalidDataPointer,
      &BrokenConfigData,
      &CacheEmpty,
      &InvalidBaseSize,
      &IndexDelSingleBlock,
      &IndexDelLastBlock,
      &IndexNotFound,
  };
  return all;
}

}  // namespace cust_error

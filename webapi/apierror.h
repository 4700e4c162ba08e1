#pragma once

#include <QLatin1String>

namespace api {

// Every fixed failure text the web API answers with, and the error class that goes with it.
// Endpoints name an entry; only apierror.cpp spells the texts. Families add their own rows.
enum class ApiError {
    // uniapp body (answered as fixed text, before any endpoint runs)
    UniNoMembers, // "uni_error1"
    UniBadBody,   // "uni_error2"

    // a required parameter is missing (which text is the endpoint's choice)
    ParerMissing,        // "Parer"
    ParuserMissing,      // "Paruser"
    ParuserBlankMissing, // "Paruser " (trailing blank)
    ParERMissing,        // "ParER"
    ParERuserMissing,    // "ParERuser"
    AddDevMissing,       // "ParERuser_add_dev"
    GtokenMissing,       // "ParERuser_gtoken"
    UploadMissing,       // "Parusersss"

    // account-token scheme
    UnknownUser,       // "_FALSE5", -1
    UnknownUserSpeech, // "_FALSE51", -1
    UnknownUserFiles,  // "_FALSE52", -1
    UnknownUserTask,   // "ER_"
    WrongToken,        // "_FALSE6", -2
    LiteUnavailable,   // "_FALSE7", -3

    // server-key scheme
    ServerKeyWrong,   // "sskey_error", -2 (device use switch)
    ServerKeyRefused, // "sskey_ER" (account creation, schema loading)

    // shared
    BadSnList,  // "snlist_error", -1: no usable serial number, or none of them the caller's
    ExecFailed, // "ER_EXE"
    ExecError,  // "exec_error", -1

    // users and tokens
    CreateFailed,      // "REID_ER"
    LoginRejected,     // "ER_REJECT"
    TokenUpdateFailed, // "ER_UPS"
    SchemaUnavailable, // "tp_ER"
    SchemaFailed,      // "excvp_ER"

    // devices
    SnWrongLength,      // "_FALSE4"
    SnWrongPieces,      // "_FALSE3"
    SnPieceLength,      // "_FALSE2"
    DebugRange,         // "Range ER", -3
    LiteNoDeviceAdd,    // "no Need to add device on lite mode."
    LiteNoDeviceDelete, // "No Need to del device"

    // device groups and task groups
    GroupForeignDevice, // "102": an id is not one of the caller's devices
    GroupLookupFailed,  // "103": the ids could not be looked up
    GroupSaveFailed,    // "104": the members could not be stored

    // warning plans and registrations
    WarnExecFailed, // "exec_error", -2 (after the device was already told)
    DeviceUnknown,  // "unline_error", -1: no session for the serial number
    DeviceOffline,  // "unline_error", -2: session not online

    // tasks and ad-hoc playback
    BadStartTime,     // "start_time h:m:s", -3
    BadIdList,        // "_FALSE5", -8: a device or file list without a usable id
    TaskInsertFailed, // "ER_EXE3"
    TaskLinksFailed,  // "_FALSE5", -7: the task row stays, its device or file links failed
    TaskEditMissing,  // "_FALSE7", -3: edit without id, token or taskid
    TaskEditRefused,  // "_FALSE6", -2: edit by an unknown id or token, or with nothing to change
    TaskReadFailed,   // "2": the task could not be read
    TaskNotFound,     // "1": no such task of the caller
    TaskWorking,      // "Task is Working"
    StopQueued,       // "fuckU_ass_hole": a request of the caller still waits in the queue
    StopRefused1,     // "fuckU_ass_hole1": stop: the running check failed; temporary stop: no such play
    StopRefused2,     // "fuckU_ass_hole2": stop: nothing of the caller runs; temporary stop: lookup failed
    StopRefused3,     // "fuckU_ass_hole3": stop: the request could not be queued

    // files, uploads and speech
    NoUploadedFile,   // "NoFile in FormData"
    FileRowFailed,    // "exc_error_ext"
    DecodeError,      // "Decode_error"
    SpeechNotMade,    // "_FALSE7", -3
    FileLookupFailed, // "ER_EXE2"
    FileNotFound,     // "ER_EXE1"
    FileDeleteFailed, // "ER_EXE3"
    LiteNoFileDelete, // "this opt on lite devs / You can delete it By yourself /in dir of file save base dir"
    BadFileName,      // "name_error": nothing before the last '.', or a suffix not letters and digits
    FileNotWritten,   // "write_error": the file could not be stored
    UploadTooLarge,   // "size_error": more than the largest multipart body

    Count // keep last: the number of entries
};

// The text sent as `info`.
QLatin1String errorToken(ApiError e);
// The `code` sent with it; 0 means the reply carries no `code`.
int errorCode(ApiError e);

// Success markers.
inline constexpr char kSuc[] = "SUC";
inline constexpr char kDone[] = "done";
inline constexpr char kMembersSaved[] = "100"; // a group's devices were set

} // namespace api

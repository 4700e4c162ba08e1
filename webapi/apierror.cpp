/*
 * Maps each ApiError to its reply text and code through a constant table indexed directly by the
 * enumeration value. A compile-time check requires row i to hold enumerator i and the row count to
 * equal Count. Lookup is therefore a plain array index with no search, and adding an enumerator
 * without a row in the same position stops the build.
 */
#include "webapi/apierror.h"

namespace api {
namespace {

// The same token can appear in several rows with different codes, as "_FALSE5" does with -1, -8
// and -7, so the enumerator, not the text, identifies the failure.
struct ErrorRow {
    ApiError error;
    const char *token;
    int code; // 0: no `code` member
};

// In the order of the enumeration; the lookup checks it.
constexpr ErrorRow kErrors[] = {
    {ApiError::UniNoMembers, "uni_error1", 0},
    {ApiError::UniBadBody, "uni_error2", 0},

    {ApiError::ParerMissing, "Parer", 0},
    {ApiError::ParuserMissing, "Paruser", 0},
    {ApiError::ParuserBlankMissing, "Paruser ", 0},
    {ApiError::ParERMissing, "ParER", 0},
    {ApiError::ParERuserMissing, "ParERuser", 0},
    {ApiError::AddDevMissing, "ParERuser_add_dev", 0},
    {ApiError::GtokenMissing, "ParERuser_gtoken", 0},
    {ApiError::UploadMissing, "Parusersss", 0},

    {ApiError::UnknownUser, "_FALSE5", -1},
    {ApiError::UnknownUserSpeech, "_FALSE51", -1},
    {ApiError::UnknownUserFiles, "_FALSE52", -1},
    {ApiError::UnknownUserTask, "ER_", 0},
    {ApiError::WrongToken, "_FALSE6", -2},
    {ApiError::LiteUnavailable, "_FALSE7", -3},

    {ApiError::ServerKeyWrong, "sskey_error", -2},
    {ApiError::ServerKeyRefused, "sskey_ER", 0},

    {ApiError::BadSnList, "snlist_error", -1},
    {ApiError::ExecFailed, "ER_EXE", 0},
    {ApiError::ExecError, "exec_error", -1},

    {ApiError::CreateFailed, "REID_ER", 0},
    {ApiError::LoginRejected, "ER_REJECT", 0},
    {ApiError::TokenUpdateFailed, "ER_UPS", 0},
    {ApiError::SchemaUnavailable, "tp_ER", 0},
    {ApiError::SchemaFailed, "excvp_ER", 0},

    {ApiError::SnWrongLength, "_FALSE4", 0},
    {ApiError::SnWrongPieces, "_FALSE3", 0},
    {ApiError::SnPieceLength, "_FALSE2", 0},
    {ApiError::DebugRange, "Range ER", -3},
    {ApiError::LiteNoDeviceAdd, "no Need to add device on lite mode.", 0},
    {ApiError::LiteNoDeviceDelete, "No Need to del device", 0},

    // device groups and task groups
    {ApiError::GroupForeignDevice, "102", 0},
    {ApiError::GroupLookupFailed, "103", 0},
    {ApiError::GroupSaveFailed, "104", 0},

    // warning plans and registrations
    {ApiError::WarnExecFailed, "exec_error", -2},
    {ApiError::DeviceUnknown, "unline_error", -1},
    {ApiError::DeviceOffline, "unline_error", -2},

    // tasks and ad-hoc playback
    {ApiError::BadStartTime, "start_time h:m:s", -3},
    {ApiError::BadIdList, "_FALSE5", -8},
    {ApiError::TaskInsertFailed, "ER_EXE3", 0},
    {ApiError::TaskLinksFailed, "_FALSE5", -7},
    {ApiError::TaskEditMissing, "_FALSE7", -3},
    {ApiError::TaskEditRefused, "_FALSE6", -2},
    {ApiError::TaskReadFailed, "2", 0},
    {ApiError::TaskNotFound, "1", 0},
    {ApiError::TaskWorking, "Task is Working", 0},
    {ApiError::StopQueued, "fuckU_ass_hole", 0},
    {ApiError::StopRefused1, "fuckU_ass_hole1", 0},
    {ApiError::StopRefused2, "fuckU_ass_hole2", 0},
    {ApiError::StopRefused3, "fuckU_ass_hole3", 0},

    // files, uploads and speech
    {ApiError::NoUploadedFile, "NoFile in FormData", 0},
    {ApiError::FileRowFailed, "exc_error_ext", 0},
    {ApiError::DecodeError, "Decode_error", 0},
    {ApiError::SpeechNotMade, "_FALSE7", -3},
    {ApiError::FileLookupFailed, "ER_EXE2", 0},
    {ApiError::FileNotFound, "ER_EXE1", 0},
    {ApiError::FileDeleteFailed, "ER_EXE3", 0},
    {ApiError::LiteNoFileDelete,
     "this opt on lite devs / You can delete it By yourself /in dir of file save base dir", 0},
    {ApiError::BadFileName, "name_error", 0},
    {ApiError::FileNotWritten, "write_error", 0},
    {ApiError::UploadTooLarge, "size_error", 0},
};

// constexpr so that the static_assert below can evaluate it while compiling.
constexpr bool tableInOrder()
{
    if (sizeof(kErrors) / sizeof(kErrors[0]) != static_cast<size_t>(ApiError::Count))
        return false;
    for (int i = 0; i < int(sizeof(kErrors) / sizeof(kErrors[0])); ++i) {
        if (static_cast<int>(kErrors[i].error) != i)
            return false;
    }
    return true;
}
static_assert(tableInOrder(), "kErrors must list every ApiError in declaration order");

// Precondition: e is a real entry, not Count; the value is used as an array index without any
// test.
const ErrorRow &row(ApiError e)
{
    return kErrors[static_cast<int>(e)];
}

} // namespace

// The token is a string literal with static storage, so the returned QLatin1String stays valid for
// the life of the program.
QLatin1String errorToken(ApiError e)
{
    return QLatin1String(row(e).token);
}

// 0 tells the caller to leave the code member out of the reply.
int errorCode(ApiError e)
{
    return row(e).code;
}

} // namespace api

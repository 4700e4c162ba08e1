#include "device/mediaarbiter.h"

int MediaVerdict::code() const
{
    switch (kind) {
    case RefusedLowerLevel:
        return MediaArbiter::kRefusedLowerLevel;
    case RefusedKindOrTask:
        return MediaArbiter::kRefusedKindOrTask;
    case Admit:
    case TakeOver:
        break;
    }
    return 0;
}

MediaVerdict MediaArbiter::decide(const MediaOwner &owner, const MediaClaim &claim)
{
    MediaVerdict v;
    if (!owner.busy) {
        // A free device goes to the claimant; its queue survives only for the same owner class.
        v.kind = MediaVerdict::TakeOver;
        v.clearQueue = claim.level != owner.level || claim.kindLevel != owner.kindLevel;
    } else if (claim.level < owner.level) {
        v.kind = MediaVerdict::RefusedLowerLevel;
    } else if (claim.level > owner.level || claim.kindLevel > owner.kindLevel) {
        // A higher user level always wins, whatever its kind level; at the same user level a
        // higher kind level does.
        v.kind = MediaVerdict::TakeOver;
        v.clearQueue = true;
    } else if (claim.kindLevel < owner.kindLevel || claim.taskId != owner.taskId) {
        v.kind = MediaVerdict::RefusedKindOrTask;
    }
    return v;
}

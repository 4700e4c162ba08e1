#pragma once

// Who may play on a device when an audio source offers it a chunk. The owner is the source that
// played last: while it is busy a source with a higher user level takes over whatever its kind
// level; at the same user level a higher kind level takes over, a lower kind level or another task
// is refused; a lower user level is always refused. A device that is not busy goes to whoever
// asks.
//
// No sockets and no state: the session keeps its owner and applies the verdict.

struct MediaOwner {
    bool busy = false; // a source has played within the last activity period
    int level = 0;     // user level
    int kindLevel = 0;
    int taskId = 0;
};

struct MediaClaim {
    int level = 0; // user level
    int kindLevel = 0;
    int taskId = 0;
};

struct MediaVerdict {
    enum Kind {
        Admit,             // the owner itself: its chunk is queued
        TakeOver,          // the claimant becomes the owner
        RefusedLowerLevel, // lower user level while busy
        RefusedKindOrTask, // same user level: lower kind level, or another task
    };
    Kind kind = Admit;
    // Take-over only: the queued chunks belong to another user or kind level and are dropped.
    bool clearQueue = false;

    bool admitted() const { return kind == Admit || kind == TakeOver; }
    // Result code of the offer: 0 admitted, -3 lower user level, -6 kind level or task.
    int code() const;
};

class MediaArbiter {
public:
    static constexpr int kRefusedLowerLevel = -3;
    static constexpr int kRefusedKindOrTask = -6;

    static MediaVerdict decide(const MediaOwner &owner, const MediaClaim &claim);
};

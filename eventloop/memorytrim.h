#pragma once

// Gives memory back to the system after connections close in numbers.
//
// Every device connection allocates its socket buffers (a few tens of KiB) while it lives. When
// a thousand devices drop and come back together, those buffers are freed among the small blocks
// that live on (session texts and tables), and the C library keeps the pages: resident memory
// then grows with every such round although the server holds no more than before. A release
// noted here schedules one trim of the free heap pages a few seconds later, so a burst of closes
// costs one trim, and steady churn at most one per delay.
//
// Main thread only. Without the GNU C library (or under a sanitizer's allocator) the trim does
// nothing.
namespace memorytrim {

constexpr int kDefaultDelayMs = 3000;

// A connection object is gone.
void noteRelease();
// Trims now; returns whether the C library gave memory back.
bool trimNow();
void setDelay(int ms);

} // namespace memorytrim

// plc_log.h - what the log rings offer the rest of the module beyond the
// exported LogMessage, GetLogCount, GetLogMessage and ResetLogCount.
#pragma once

#include <cstdint>

namespace plc::log {

// LogMessage with a const-correct text: 1 stored, 0 refused (a level above 3,
// a null text with a non-zero size, or a size of 16,364 or more, which logs
// "Logging error : message too big" at level 0 instead).
int append(uint8_t level, const void *text, uint32_t size) noexcept;

// Sets the count half of a level's cursor and keeps its write position, as a
// reset does for the count alone; reaching a count near 2^32 this way is the
// only practical way to see it wrap. Messages already in the ring no longer
// chain to the new count and read as not found. False for a level above 3.
bool set_count(uint8_t level, uint32_t count) noexcept;

// Copies n bytes of a level's ring, starting at offset and wrapping at its
// end, into dst: the ring image as a host-side dump would see it. False (and
// nothing copied) for a level above 3 or an offset outside the ring.
bool copy_ring(uint8_t level, uint32_t offset, void *dst, uint32_t n) noexcept;

}  // namespace plc::log

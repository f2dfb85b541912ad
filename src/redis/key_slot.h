#pragma once

#include <cstdint>
#include <string_view>

namespace marrick::redis {

inline constexpr int kSlotCount = 16384;

// CRC-16/XMODEM (polynomial 0x1021, initial value 0), the checksum of cluster key slots.
uint16_t Crc16(std::string_view data);

// The cluster slot of a key: the checksum of its hash tag (the text between the first "{" and
// the first "}" after it, when that text is not empty) or else of the whole key, modulo 16384.
int KeySlot(std::string_view key);

}  // namespace marrick::redis

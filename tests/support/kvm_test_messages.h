// Builders of the viewer's binary commands, for server tests.
#pragma once

#include <cstdint>
#include <string>

inline std::string KeyMsg(bool down, uint16_t vk) {
  std::string m = "K";
  m += static_cast<char>(down ? 1 : 0);
  m += static_cast<char>(vk & 0xFF);
  m += static_cast<char>(vk >> 8);
  return m;
}

inline std::string MouseMsg(uint8_t action, uint8_t button, uint16_t x, uint16_t y) {
  std::string m = "M";
  m += static_cast<char>(action);
  m += static_cast<char>(button);
  m += static_cast<char>(x & 0xFF);
  m += static_cast<char>(x >> 8);
  m += static_cast<char>(y & 0xFF);
  m += static_cast<char>(y >> 8);
  return m;
}

inline std::string SerialMsg(char tag, uint32_t serial) {
  std::string m(1, tag);
  for (int i = 0; i < 4; ++i) m += static_cast<char>((serial >> (8 * i)) & 0xFF);
  return m;
}

// An 'X' message: version, serial, declared length and text bytes as given.
inline std::string TextMsg(uint8_t version, uint32_t serial, uint16_t declared,
                           const std::string& text) {
  std::string m = "X";
  m += static_cast<char>(version);
  for (int i = 0; i < 4; ++i) m += static_cast<char>((serial >> (8 * i)) & 0xFF);
  m += static_cast<char>(declared & 0xFF);
  m += static_cast<char>(declared >> 8);
  return m + text;
}

// A synthetic encoder slot (what TKvmVideo publishes), for batch tests: `count` tile slots,
// each its own owner, each with a 'T' packet of `bytes` bytes and version 1.
#pragma once

#include <cstdint>
#include <string>

#include "kvm_base.h"
#include "kvm_damage.h"

struct TKvmTestSlot {
  TKvmJpegPackets Packets;
  TKvmVersions Versions;
  TKvmGroupMap Groups;

  TKvmTestSlot(int32_t count, size_t bytes) {
    for (int32_t i = 0; i < count; ++i) {
      Packets.push_back(Packet(i, bytes));
      Versions.push_back(1);
      Groups.push_back(i);
    }
  }
  // A new packet and version for tile slot i.
  void Change(int32_t i, size_t bytes) {
    Packets[i] = Packet(i, bytes);
    Versions[i] = Versions[i] == 0xFFFFFFFFu ? 1 : Versions[i] + 1;
  }
  static TKvmPacket Packet(int32_t i, size_t bytes) {
    TKvmBytes b(bytes, static_cast<char>('a' + i % 26));
    b[0] = 'T';
    return MakePacket(std::move(b));
  }
};

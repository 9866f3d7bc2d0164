// kvm_transport_echo: a small server on TKvmWebSocketServer for the end-to-end tests.
//
//   kvm_transport_echo [--port N] [--tls-cert FILE] [--tls-key FILE] [--ping-ms N]
//
// The TLS password comes from VIMBRIX_TLS_PASSWORD. Prints "LISTENING <port>" once it
// listens (or "ERROR <message>" and exits 1), then one line per event:
//   UPGRADE <id> <path> | FRAME <id> text|binary <length> | CLOSEFRAME <id> |
//   DISCONNECT <id> | ORDER <id> busy=<n> overlimit=<n> | SENDFAIL <id> <status>
// Upgrades: path "kvm" is accepted, "busy" refused with 429, anything else with 404.
// Frames: a binary frame is echoed; the text "id" is answered "id <id>"; "abort" aborts the
// connection; "order <n>" has two threads queue n text frames each ("a:<i>", "b:<i>") at
// the same time, retrying when the queue is busy or full. Ends when stdin closes.
#include <cstdlib>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "kvm_transport.h"

namespace {

std::string Id(uint64_t id) { return std::to_string(static_cast<int64_t>(id)); }

}  // namespace

int main(int argc, char** argv) {
  TKvmTransportSettings settings;
  settings.Port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--port") settings.Port = static_cast<uint16_t>(std::stoi(value));
    else if (opt == "--tls-cert") settings.TlsCertFile = value;
    else if (opt == "--tls-key") settings.TlsKeyFile = value;
    else if (opt == "--ping-ms") settings.IdlePingMs = static_cast<uint32_t>(std::stoul(value));
  }
  if (const char* pw = std::getenv("VIMBRIX_TLS_PASSWORD")) settings.TlsPassword = pw;

  std::mutex workersLock;
  std::list<std::thread> workers;  // guarded by workersLock
  TKvmWebSocketServer* server = nullptr;

  // Two threads racing to queue numbered frames to one connection.
  auto order = [&](uint64_t id, int count) {
    std::lock_guard<std::mutex> lock(workersLock);
    for (const char* tag : {"a", "b"}) {
      workers.emplace_back([&server, id, count, tag = std::string(tag)] {
        int busy = 0, overLimit = 0;
        for (int i = 0; i < count; ++i) {
          const TKvmWsFrames frames{TKvmWsFrame::Text(tag + ":" + std::to_string(i))};
          for (;;) {
            const TKvmSendStatus st = server->QueueConnectionFrames(frames, id);
            if (st == SendQueued) break;
            if (st == SendBusy) ++busy;
            else if (st == SendOverLimit) ++overLimit;
            else return KvmLog("SENDFAIL " + Id(id) + " " + std::to_string(st));
            std::this_thread::yield();
          }
        }
        KvmLog("ORDER " + Id(id) + " busy=" + std::to_string(busy) +
               " overlimit=" + std::to_string(overLimit));
      });
    }
  };

  TKvmTransportEvents events;
  events.OnUpgrade = [](uint64_t id, const std::string& path, const std::string&) {
    KvmLog("UPGRADE " + Id(id) + " " + path);
    return path == "kvm" ? 200 : path == "busy" ? 429 : 404;
  };
  events.OnFrame = [&](uint64_t id, TKvmWsOpcode op, const TKvmBytes& payload) {
    KvmLog("FRAME " + Id(id) + (op == focText ? " text " : " binary ") +
           std::to_string(payload.size()));
    // The connection's writer holds the queue lock only a moment: retry while it does.
    auto queue = [&](const TKvmWsFrames& frames) {
      TKvmSendStatus st = SendBusy;
      while (st == SendBusy) st = server->QueueConnectionFrames(frames, id);
      return st;
    };
    TKvmSendStatus st = SendQueued;
    if (op == focBinary) {
      st = queue({TKvmWsFrame::Binary(MakePacket(payload))});
    } else if (payload == "id") {
      st = queue({TKvmWsFrame::Text("id " + Id(id))});
    } else if (payload == "abort") {
      server->AbortConnection(id);
    } else if (payload.rfind("order ", 0) == 0) {
      order(id, std::stoi(payload.substr(6)));
    }
    if (st != SendQueued) KvmLog("SENDFAIL " + Id(id) + " " + std::to_string(st));
  };
  events.OnCloseFrame = [](uint64_t id) { KvmLog("CLOSEFRAME " + Id(id)); };
  events.OnDisconnect = [](uint64_t id) { KvmLog("DISCONNECT " + Id(id)); };

  try {
    TKvmWebSocketServer ws(settings, events);
    server = &ws;
    KvmLog("LISTENING " + std::to_string(ws.Port()));
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::lock_guard<std::mutex> lock(workersLock);
    for (std::thread& t : workers) t.join();
    ws.Stop();
  } catch (const std::exception& e) {
    KvmLog(std::string("ERROR ") + e.what());
    return 1;
  }
  KvmLog("STOPPED");
  return 0;
}

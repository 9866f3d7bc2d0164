#include "kvm_server_start.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kvm_capture_thread.h"
#include "kvm_clipboard_service.h"
#include "kvm_clipboard_win.h"
#include "kvm_codec.h"
#include "kvm_desktop.h"
#include "kvm_encode_thread.h"
#include "kvm_server.h"
#include "kvm_turbojpeg.h"

namespace {

// Network threads of the listener. Callbacks may block their thread for a while (text
// input waits up to 500 ms for the desktop), so a few run side by side.
constexpr uint32_t kListenerThreads = 4;

// The longest a listener callback waits for the start-up to publish the listener; only a
// start-up that fails inside the listener's own construction could make it wait that long.
constexpr auto kPublishWait = std::chrono::seconds(30);

// Wipes a secret held in a string before it is freed.
void Wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace

std::string KvmListenText(const TKvmServerOptions& options) {
  return options.Listen + ":" + std::to_string(options.Port);
}

TKvmTransportSettings KvmTransportSettingsFor(const TKvmServerOptions& options,
                                              const std::string& tlsPassword) {
  TKvmTransportSettings settings;
  settings.Address = ListenAddress(options.Listen);
  settings.Port = options.Port;
  settings.Path = "kvm";
  settings.Subprotocol = "vimbrix9";
  settings.TlsCertFile = options.TlsCert;
  settings.TlsKeyFile = options.TlsCert.empty() ? std::string() : options.TlsKey;
  settings.TlsPassword = options.TlsCert.empty() ? std::string() : tlsPassword;
  settings.Threads = kListenerThreads;
  settings.HandshakeTimeoutMs = 30000;
  settings.IdlePingMs = 20000;
  return settings;
}

TKvmServer::TKvmServer(const TKvmServerOptions& options, bool directMode)
    : TKvmServer(options, nullptr, nullptr, directMode) {
  // The core is complete here, so an exception from Start runs the destructor, which
  // tears down whatever Start had built.
  Start(options);
}

void TKvmServer::Start(const TKvmServerOptions& options) {
  UseH264 = Encoder != "turbojpeg";
  if (UseH264) {
    std::string reason;
    if (!H264Available(reason)) {
      if (Encoder != "auto") throw Exception(reason);
      UseH264 = false;
      KvmLog("[codec] " + reason + " ; TurboJPEG uniquement");
    }
  }

  // Prove that JPEG encoding works before anyone can connect.
  { TTurboJpegEncoder probe; }
  NotifyCaptureFps(Fps);

  // The worker objects exist before the listener does: a viewer that becomes ready in the
  // first moments wakes the encode thread (WakeAll) from a connection thread, which must
  // never see the pointer being assigned. Their threads start only after the listener.
  EncodeThread = std::make_unique<TEncodeThread>(*this);
  CaptureThread = std::make_unique<TCaptureThread>(*this);

  if (!DirectMode) {
    TKvmTransportEvents events;
    events.OnUpgrade = [this](uint64_t id, const std::string& path, const std::string& address) {
      AwaitListenerPublished();
      return OnUpgrade(path, static_cast<int64_t>(id), address);
    };
    events.OnFrame = [this](uint64_t id, TKvmWsOpcode opcode, const TKvmBytes& payload) {
      AwaitListenerPublished();
      HandleFrame(opcode, payload, static_cast<int64_t>(id));
    };
    events.OnCloseFrame = [this](uint64_t id) {
      AwaitListenerPublished();
      HandleFrame(focConnectionClose, TKvmBytes(), static_cast<int64_t>(id));
    };
    events.OnInvalidText = [this](uint64_t id) {
      AwaitListenerPublished();
      ReportInvalidFrame(static_cast<int64_t>(id), true);
    };
    events.OnDisconnect = [this](uint64_t id) {
      AwaitListenerPublished();
      OnConnectionClosed(static_cast<int64_t>(id));
    };

    std::string password = options.TlsCert.empty() ? std::string()
                                                    : KvmProcessEnv("VIMBRIX_TLS_PASSWORD");
    TKvmTransportSettings settings = KvmTransportSettingsFor(options, password);
    Wipe(password);
    try {
      WsServer = std::make_unique<TKvmWebSocketServer>(settings, std::move(events));
    } catch (...) {
      Wipe(settings.TlsPassword);
      throw;
    }
    Wipe(settings.TlsPassword);
    Transport.store(WsServer.get(), std::memory_order_release);
    PublishListener();
  }

  {
    std::unique_ptr<TKvmClipboardServerWorker> worker =
        MakeClipboardWorker(*this, CreateClipboardBackend, ClipboardBackendEnabled());
    if (!worker->Start()) throw Exception("Clipboard service thread failed to start");
    std::lock_guard<std::mutex> lock(Lock);
    ownedClipboard_ = std::move(worker);
    ClipboardWorker = ownedClipboard_.get();
  }

  if (!EncodeThread->Start()) throw Exception("Encode thread failed to start");
  if (!CaptureThread->Start()) throw Exception("Capture thread failed to start");
}

void TKvmServer::AwaitListenerPublished() {
  if (listenerPublished_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(publishLock_);
  publishDone_.wait_for(lock, kPublishWait,
                        [this] { return listenerPublished_.load(std::memory_order_acquire); });
}

void TKvmServer::PublishListener() {
  {
    std::lock_guard<std::mutex> lock(publishLock_);
    listenerPublished_.store(true, std::memory_order_release);
  }
  publishDone_.notify_all();
}

void TKvmServer::StopWorkers() {
  std::unique_ptr<TKvmClipboardServerWorker> clipboard;
  {
    std::lock_guard<std::mutex> lock(Lock);
    ClipboardWorker = nullptr;
    clipboard = std::move(ownedClipboard_);
  }
  clipboard.reset();

  if (CaptureThread) {
    CaptureThread->Terminate();
    WakeEvent.Set();
    CaptureThread->WaitFor();
    CaptureThread.reset();
  }
  // The encode thread ends here but its object stays until the listener is gone:
  // connection threads wake it after every acknowledgement.
  if (EncodeThread) {
    EncodeThread->Terminate();
    EncodeThread->Wake();
    EncodeThread->WaitFor();
  }
  PublishListener();  // a start-up that failed never published it
  if (WsServer) {
    WsServer->Stop();
    Transport.store(nullptr, std::memory_order_release);
    WsServer.reset();
  }
  EncodeThread.reset();
}

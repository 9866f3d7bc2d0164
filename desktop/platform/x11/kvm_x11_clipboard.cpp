#include "kvm_x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kvm_base.h"
#include "kvm_x11_display.h"

namespace {

// ---- X errors. Xlib has one handler per process; ours swallows the errors of our own
// connections (a requestor window that vanished before we answered it) and passes the others
// to the handler installed before it.
std::once_flag gHandlerOnce;
std::mutex gErrorMu;
std::set<Display*> gOurDisplays;           // guarded by gErrorMu
std::atomic<XErrorHandler> gPreviousHandler{nullptr};  // set once, when ours is installed

int OnXError(Display* display, XErrorEvent* error) {
  {
    std::lock_guard<std::mutex> lock(gErrorMu);
    if (gOurDisplays.count(display)) return 0;
  }
  XErrorHandler previous = gPreviousHandler.load();
  return previous ? previous(display, error) : 0;
}

void AdoptDisplay(Display* display) {
  std::call_once(gHandlerOnce, [] { gPreviousHandler = XSetErrorHandler(OnXError); });
  std::lock_guard<std::mutex> lock(gErrorMu);
  gOurDisplays.insert(display);
}

void ForgetDisplay(Display* display) {
  std::lock_guard<std::mutex> lock(gErrorMu);
  gOurDisplays.erase(display);
}

// ---- Text. The selection speaks UTF-8 (or Latin-1 for STRING) with LF; the blocks speak
// UTF-16.

// Decodes UTF-8 into UTF-16 units. A byte that does not start a valid shortest-form sequence
// of a scalar value becomes the lone low surrogate 0xDC00 + byte, so the text stays
// recognisably malformed instead of being repaired.
std::u16string Utf8ToUnits(std::string_view s) {
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  std::u16string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const uint32_t lead = b[i];
    const size_t extra = lead < 0x80                    ? 0
                         : lead >= 0xC2 && lead <= 0xDF ? 1
                         : lead >= 0xE0 && lead <= 0xEF ? 2
                         : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                        : 4;  // never a lead byte
    bool ok = extra < 4 && extra < s.size() - i;
    uint32_t cp = extra == 0 ? lead : lead & (0x3Fu >> extra);
    for (size_t k = 1; ok && k <= extra; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (ok && extra > 0 && (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out += char16_t(0xDC00 + lead);
      ++i;
    } else if (cp >= 0x10000) {
      out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
      i += extra + 1;
    } else {
      out += char16_t(cp);
      i += extra + 1;
    }
  }
  return out;
}

std::u16string Latin1ToUnits(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char c : s) out += char16_t(uint8_t(c));
  return out;
}


// UTF-16 units to UTF-8 with CR LF and lone CR as LF. Nothing on an unpaired surrogate.
std::optional<std::string> UnitsToUtf8Lf(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (u == '\r') {
      out += '\n';
      if (i + 1 < units.size() && units[i + 1] == '\n') ++i;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return {};
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (uint32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return {};
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

// UTF-8 (valid: we made it) to Latin-1, characters beyond U+00FF as '?'.
std::string Utf8ToLatin1(std::string_view s) {
  std::string out;
  std::u16string units = Utf8ToUnits(s);
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) ++i;  // the pair is one character
    out += u <= 0xFF ? char(u) : '?';
  }
  return out;
}

std::string UnitBytes(const std::u16string& units) {
  std::string bytes(units.size() * 2, '\0');
  if (!units.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
  return bytes;
}

}  // namespace

// One X connection with its window, and what the selection side keeps.
class TKvmX11Clipboard::Connection {
 public:
  Connection(Display* display, Window window, TKvmClipBlockStore& blocks);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* const dpy;
  const Window win;
  // Set when the connection broke (the server went away): every call fails from then on.
  std::atomic<bool> broken{false};

  // Handles one event that nobody waits for.
  void Handle(XEvent& event);
  // Handles the events already received; never waits.
  void HandleQueued();

  bool Open();
  bool Close();
  bool Available();
  TKvmMemHandle Data();
  bool Empty();
  bool Place(TKvmMemHandle block);
  uint32_t Sequence() const { return fixesEvent_ >= 0 ? sequence_ : 0; }

 private:
  enum class Got { Text, Refused, TimedOut };
  enum class Snapshot { Unread, NoText, Text, TimedOut };

  // Handles events until `match` accepts one (left in `event`) or the tick reaches
  // `deadline`.
  template <class Match>
  bool WaitFor(Match match, uint64_t deadline, XEvent& event);
  // A server timestamp (a zero-length append to a property of ours); CurrentTime when the
  // server does not answer by `deadline`.
  Time ServerTime(uint64_t deadline);
  // Reads and deletes our transfer property: at most KvmX11SelectionReadLimit bytes into
  // `data`, `cut` when there was more. False when it holds no 8-bit data (or is absent);
  // `type` is set either way.
  bool TakeProperty(std::string& data, Atom& type, bool& cut);
  Got Convert(Atom target, uint64_t deadline, std::string& data, Atom& type, bool& cut);
  Got ReadIncremental(uint64_t deadline, std::string& data, Atom& type, bool& cut);
  void Fetch();
  void FreeSnapshot();
  void Answer(const XSelectionRequestEvent& request);

  TKvmClipBlockStore& blocks_;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, timestamp_ = 0, incr_ = 0;
  Atom transfer_ = 0;  // property of our window that owners write into
  Atom clock_ = 0;     // property of our window appended to for timestamps
  int fixesEvent_ = -1;
  uint64_t maxPropertyBytes_ = 0;  // the most one property write may carry

  uint32_t sequence_ = 1;
  bool open_ = false;
  // What we own: the selection since ownTime_, and the text we serve (none: refuse).
  bool owner_ = false;
  Time ownTime_ = CurrentTime;
  std::optional<std::string> ownText_;
  // The selection's text as read during one opening of the clipboard.
  Snapshot snapshot_ = Snapshot::Unread;
  TKvmMemHandle snapshotBlock_ = 0;
};

TKvmX11Clipboard::Connection::Connection(Display* display, Window window,
                                         TKvmClipBlockStore& blocks)
    : dpy(display), win(window), blocks_(blocks) {
  KvmX11SurviveIoErrors(dpy, &broken);
  const char* names[] = {"CLIPBOARD", "UTF8_STRING", "TARGETS", "TIMESTAMP",
                         "INCR",      "VIMBRIX_CLIPBOARD_TRANSFER", "VIMBRIX_CLIPBOARD_CLOCK"};
  Atom atoms[7] = {};
  XInternAtoms(dpy, const_cast<char**>(names), 7, False, atoms);
  clipboard_ = atoms[0];
  utf8_ = atoms[1];
  targets_ = atoms[2];
  timestamp_ = atoms[3];
  incr_ = atoms[4];
  transfer_ = atoms[5];
  clock_ = atoms[6];

  long maxRequest = XExtendedMaxRequestSize(dpy);
  if (maxRequest <= 0) maxRequest = XMaxRequestSize(dpy);
  maxPropertyBytes_ = uint64_t(maxRequest) * 4 - 256;

  int eventBase = 0, errorBase = 0, major = 5, minor = 0;
  if (XFixesQueryExtension(dpy, &eventBase, &errorBase) && XFixesQueryVersion(dpy, &major, &minor)) {
    XFixesSelectSelectionInput(dpy, win, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    fixesEvent_ = eventBase + XFixesSelectionNotify;
  }
  XFlush(dpy);
}

TKvmX11Clipboard::Connection::~Connection() {
  FreeSnapshot();
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  ForgetDisplay(dpy);
}

template <class Match>
bool TKvmX11Clipboard::Connection::WaitFor(Match match, uint64_t deadline, XEvent& event) {
  for (;;) {
    if (broken) return false;
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &event);
      if (match(event)) return true;
      Handle(event);
    }
    const uint64_t now = KvmTickMs();
    if (now >= deadline) return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, int(std::min<uint64_t>(deadline - now, 1000)));
  }
}

void TKvmX11Clipboard::Connection::HandleQueued() {
  while (XEventsQueued(dpy, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    Handle(event);
  }
}

void TKvmX11Clipboard::Connection::Handle(XEvent& event) {
  if (event.type == SelectionRequest) {
    Answer(event.xselectionrequest);
  } else if (event.type == SelectionClear) {
    if (event.xselectionclear.selection == clipboard_) {
      owner_ = false;
      ownText_.reset();
    }
  } else if (fixesEvent_ >= 0 && event.type == fixesEvent_) {
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (notify.selection == clipboard_ && ++sequence_ == 0) sequence_ = 1;
  }
  // Anything else (a late answer to a read that timed out, our own property changes) is
  // of no further use.
}

Time TKvmX11Clipboard::Connection::ServerTime(uint64_t deadline) {
  unsigned char nothing = 0;
  XChangeProperty(dpy, win, clock_, XA_STRING, 8, PropModeAppend, &nothing, 0);
  XEvent event;
  auto isClock = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == clock_;
  };
  return WaitFor(isClock, deadline, event) ? event.xproperty.time : CurrentTime;
}

bool TKvmX11Clipboard::Connection::TakeProperty(std::string& data, Atom& type, bool& cut) {
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* bytes = nullptr;
  type = None;
  data.clear();
  cut = false;
  if (XGetWindowProperty(dpy, win, transfer_, 0, long(KvmX11SelectionReadLimit / 4), True,
                         AnyPropertyType, &type, &format, &items, &after, &bytes) != Success) {
    return false;
  }
  bool text = type != None && format == 8;
  if (text) data.assign(reinterpret_cast<const char*>(bytes), items);
  if (bytes) XFree(bytes);
  if (after > 0) {  // left in place by the partial read: delete it ourselves
    cut = true;
    XDeleteProperty(dpy, win, transfer_);
  }
  return text || type == incr_;
}

TKvmX11Clipboard::Connection::Got TKvmX11Clipboard::Connection::Convert(
    Atom target, uint64_t deadline, std::string& data, Atom& type, bool& cut) {
  const Time time = ServerTime(deadline);
  XDeleteProperty(dpy, win, transfer_);
  XConvertSelection(dpy, clipboard_, target, transfer_, win, time);
  XEvent event;
  auto isAnswer = [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == win &&
           e.xselection.selection == clipboard_ && e.xselection.target == target &&
           (e.xselection.time == time || e.xselection.time == CurrentTime);
  };
  if (!WaitFor(isAnswer, deadline, event)) return Got::TimedOut;
  if (event.xselection.property == None) return Got::Refused;
  if (!TakeProperty(data, type, cut)) return Got::Refused;
  if (type == incr_) {
    Got got = ReadIncremental(deadline, data, type, cut);
    if (got != Got::Text) return got;
  }
  // Some owners answer any target with their one format: only text types are text.
  return type == utf8_ || type == XA_STRING ? Got::Text : Got::Refused;
}

// ICCCM incremental transfer: the INCR property was deleted when taken; the owner then
// writes one chunk at a time, each deleted by us to ask for the next, and a zero-length
// chunk ends it.
TKvmX11Clipboard::Connection::Got TKvmX11Clipboard::Connection::ReadIncremental(
    uint64_t deadline, std::string& data, Atom& type, bool& cut) {
  data.clear();
  cut = false;
  Atom firstType = None;
  XEvent event;
  auto isChunk = [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == win &&
           e.xproperty.atom == transfer_ && e.xproperty.state == PropertyNewValue;
  };
  for (;;) {
    if (!WaitFor(isChunk, deadline, event)) return Got::TimedOut;
    std::string chunk;
    Atom chunkType = None;
    bool chunkCut = false;
    if (!TakeProperty(chunk, chunkType, chunkCut)) return Got::Refused;
    if (chunk.empty() && !chunkCut) break;
    if (firstType == None) firstType = chunkType;
    const uint64_t room = KvmX11SelectionReadLimit - std::min<uint64_t>(data.size(), KvmX11SelectionReadLimit);
    if (chunkCut || chunk.size() > room) cut = true;
    data.append(chunk, 0, size_t(std::min<uint64_t>(chunk.size(), room)));
  }
  type = firstType;
  return Got::Text;
}

void TKvmX11Clipboard::Connection::FreeSnapshot() {
  if (snapshotBlock_) blocks_.FreeSystem(snapshotBlock_);
  snapshotBlock_ = 0;
  snapshot_ = Snapshot::Unread;
}

void TKvmX11Clipboard::Connection::Fetch() {
  FreeSnapshot();
  std::u16string units;
  bool cut = false;
  const Window owner = XGetSelectionOwner(dpy, clipboard_);
  if (owner == None) {
    snapshot_ = Snapshot::NoText;
  } else if (owner == win) {
    snapshot_ = ownText_ ? Snapshot::Text : Snapshot::NoText;
    if (ownText_) units = Utf8ToUnits(*ownText_);
  } else {
    const uint64_t deadline = KvmTickMs() + KvmX11ConvertTimeoutMs;
    std::string data;
    Atom type = None;
    Got got = Convert(utf8_, deadline, data, type, cut);
    if (got == Got::Refused) got = Convert(XA_STRING, deadline, data, type, cut);
    if (got == Got::TimedOut) {
      snapshot_ = Snapshot::TimedOut;
    } else if (got == Got::Refused) {
      snapshot_ = Snapshot::NoText;
    } else {
      snapshot_ = Snapshot::Text;
      units = type == XA_STRING ? Latin1ToUnits(data) : Utf8ToUnits(data);
    }
  }
  if (snapshot_ != Snapshot::Text) return;
  if (!cut) units += u'\0';
  snapshotBlock_ = blocks_.AllocCopy(UnitBytes(units), true);
}

bool TKvmX11Clipboard::Connection::Open() {
  if (open_ || broken) return false;
  open_ = true;
  FreeSnapshot();
  return true;
}

bool TKvmX11Clipboard::Connection::Close() {
  if (!open_) return false;
  open_ = false;
  FreeSnapshot();
  XFlush(dpy);
  return true;
}

bool TKvmX11Clipboard::Connection::Available() {
  if (!open_ || snapshot_ == Snapshot::Unread) Fetch();
  return snapshot_ == Snapshot::Text || snapshot_ == Snapshot::TimedOut;
}

TKvmMemHandle TKvmX11Clipboard::Connection::Data() {
  if (!open_) return 0;
  if (snapshot_ == Snapshot::Unread) Fetch();
  return snapshotBlock_;
}

bool TKvmX11Clipboard::Connection::Empty() {
  if (!open_) return false;
  FreeSnapshot();
  const Time time = ServerTime(KvmTickMs() + KvmX11ConvertTimeoutMs);
  XSetSelectionOwner(dpy, clipboard_, win, time);
  if (XGetSelectionOwner(dpy, clipboard_) != win) {
    owner_ = false;
    ownText_.reset();
    return false;
  }
  owner_ = true;
  ownTime_ = time;
  ownText_.reset();
  return true;
}

bool TKvmX11Clipboard::Connection::Place(TKvmMemHandle block) {
  if (!open_ || !owner_ || blocks_.IsSystem(block)) return false;
  const std::vector<uint8_t>* bytes = blocks_.Bytes(block);
  if (bytes == nullptr) return false;
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    char16_t u;
    std::memcpy(&u, bytes->data() + i, 2);
    if (u == 0) break;
    units += u;
  }
  std::optional<std::string> text = UnitsToUtf8Lf(units);
  if (!text) return false;
  ownText_ = std::move(*text);
  blocks_.FreeOwned(block);
  return true;
}

void TKvmX11Clipboard::Connection::Answer(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = request.display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Clients older than ICCCM 2 name no property: the target's name serves as one.
  const Atom property = request.property == None ? request.target : request.property;

  bool served = request.selection == clipboard_ && request.owner == win && owner_ &&
                (request.time == CurrentTime || request.time >= ownTime_);
  if (served && request.target == targets_) {
    std::vector<Atom> list = {targets_, timestamp_};
    if (ownText_) list.insert(list.end(), {utf8_, XA_STRING});
    XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
  } else if (served && request.target == timestamp_) {
    long time = long(ownTime_);
    XChangeProperty(dpy, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
  } else if (served && ownText_ && (request.target == utf8_ || request.target == XA_STRING)) {
    const std::string data = request.target == utf8_ ? *ownText_ : Utf8ToLatin1(*ownText_);
    served = data.size() <= maxPropertyBytes_;  // larger needs INCR: never for our texts
    if (served) {
      XChangeProperty(dpy, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    }
  } else {
    served = false;
  }
  if (served) reply.property = property;
  XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
}

// ---- TKvmX11Clipboard.

TKvmX11Clipboard::TKvmX11Clipboard(std::string displayName)
    : displayName_(std::move(displayName)) {}

TKvmX11Clipboard::~TKvmX11Clipboard() = default;

TKvmClipWindow TKvmX11Clipboard::CreateMessageWindow(const std::string&, const std::string& title) {
  if (conn_) return 0;
  std::string name = displayName_;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return 0;
    name = env;
  }
  // A server lost during the open or later never ends the process; the connection's own
  // flag follows with it.
  Display* dpy = KvmX11OpenDisplay(name.c_str(), nullptr);
  if (dpy == nullptr) return 0;
  AdoptDisplay(dpy);
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);
  XStoreName(dpy, win, title.c_str());
  conn_ = std::make_unique<Connection>(dpy, win, blocks_);
  return TKvmClipWindow(win);
}

bool TKvmX11Clipboard::DestroyWindow(TKvmClipWindow window) {
  if (!conn_ || window != conn_->win) return false;
  conn_.reset();
  return true;
}

bool TKvmX11Clipboard::PeekMessage(TKvmClipWindow window, TKvmClipMessage& message) {
  static_assert(sizeof(XEvent) <= sizeof(message.Native), "an XEvent must fit a message");
  if (!conn_ || window != conn_->win || XPending(conn_->dpy) <= 0) return false;
  XEvent event;
  XNextEvent(conn_->dpy, &event);
  message = TKvmClipMessage();
  message.Window = window;
  message.Message = uint32_t(event.type);
  std::memcpy(message.Native, &event, sizeof event);
  return true;
}

void TKvmX11Clipboard::TranslateMessage(const TKvmClipMessage&) {}

void TKvmX11Clipboard::DispatchMessage(const TKvmClipMessage& message) {
  if (!conn_ || message.Window != conn_->win) return;
  XEvent event;
  std::memcpy(&event, message.Native, sizeof event);
  conn_->Handle(event);
}

uint32_t TKvmX11Clipboard::ClipboardSequenceNumber() {
  if (!conn_) return 0;
  conn_->HandleQueued();
  return conn_->Sequence();
}

bool TKvmX11Clipboard::OpenClipboard(TKvmClipWindow window) {
  return conn_ && window == conn_->win && conn_->Open();
}

bool TKvmX11Clipboard::CloseClipboard() { return conn_ && conn_->Close(); }

bool TKvmX11Clipboard::IsFormatAvailable(uint32_t format) {
  return conn_ && format == KvmClipFormatUnicodeText && conn_->Available();
}

TKvmMemHandle TKvmX11Clipboard::GetData(uint32_t format) {
  return conn_ && format == KvmClipFormatUnicodeText ? conn_->Data() : 0;
}

bool TKvmX11Clipboard::EmptyClipboard() { return conn_ && conn_->Empty(); }

bool TKvmX11Clipboard::SetData(uint32_t format, TKvmMemHandle block) {
  return conn_ && format == KvmClipFormatUnicodeText && conn_->Place(block);
}

TKvmMemHandle TKvmX11Clipboard::AllocBlock(uint32_t, uint64_t bytes) {
  return blocks_.Alloc(bytes, false);
}

uint64_t TKvmX11Clipboard::BlockSize(TKvmMemHandle block) { return blocks_.Size(block); }

void* TKvmX11Clipboard::LockBlock(TKvmMemHandle block) { return blocks_.Lock(block); }

bool TKvmX11Clipboard::UnlockBlock(TKvmMemHandle block) { return blocks_.Unlock(block); }

bool TKvmX11Clipboard::FreeBlock(TKvmMemHandle block) { return blocks_.FreeOwned(block); }

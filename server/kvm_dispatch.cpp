#include "kvm_dispatch.h"

#include <exception>
#include <string>

#include "kvm_admission.h"

namespace {

std::string IdText(int64_t connectionId) { return std::to_string(connectionId); }

// One parsed command. Only the fields of its letter are set.
struct TKvmCommand {
  char Letter = 0;
  uint32_t Serial = 0;        // 'A', 'N', 'X'
  bool Down = false;          // 'K'
  uint16_t Key = 0;           // 'K'
  uint8_t Action = 0;         // 'M'
  uint8_t Button = 0;         // 'M'
  uint16_t X = 0, Y = 0;      // 'M'
  int16_t Delta = 0;          // 'W'
  TKvmShortcutKeys Keys;      // 'Y'
  TKvmCodePoints CodePoints;  // 'X'
};

// True when `msg` is a valid command; `cmd` then holds its values.
bool ParseCommand(std::string_view msg, TKvmCommand& cmd) {
  cmd.Letter = msg[0];
  switch (cmd.Letter) {
    case 'A':
      return ParseAckMessage(msg, cmd.Serial);
    case 'N':
      return ParseNackMessage(msg, cmd.Serial);
    case 'R':
    case 'P':
    case 'G':
    case 'L':
    case 'Z':
    case 'J':
    case 'Q':
      return msg.size() == 1;
    case 'K':
      return ParseKeyMessage(msg, cmd.Down, cmd.Key);
    case 'M':
      return ParseMouseMessage(msg, cmd.Action, cmd.Button, cmd.X, cmd.Y);
    case 'W':
      return ParseWheelMessage(msg, cmd.Delta);
    case 'Y':
      return ParseShortcutMessage(msg, cmd.Keys);
    case 'X':
      return ParseTextInputMessage(msg, cmd.Serial, cmd.CodePoints);
    default:
      return false;
  }
}

}  // namespace

void TKvmServer::HandleFrame(TKvmWsOpcode opcode, const TKvmBytes& payload,
                             int64_t connectionId) {
  if (opcode == focConnectionClose) {
    RemoveClient(connectionId);
    return;
  }
  if (ClosingAfterClipReply(connectionId)) return;  // served no more, silently
  if (opcode == focText) {
    HandleAuth(payload, connectionId);
    return;
  }
  if (opcode != focBinary) return;

  if (!payload.empty() && payload[0] == 'c') {
    HandleClipboardRequest(payload, connectionId);
    return;
  }
  const size_t length = payload.size();
  if (length == 0 || length > KvmMaxCommandFrame ||
      !CheckClientQuota(static_cast<uint32_t>(length), connectionId)) {
    Metrics.AddSecurityReject();
    LogClientLine(connectionId, "[ws] Frame rejected (quota, size, or session) for client " +
                                    IdText(connectionId) + " longueur=" + std::to_string(length));
    CloseAfterQueued(connectionId);
    return;
  }

  TKvmCommand cmd;
  if (!ParseCommand(payload, cmd)) {
    if (cmd.Letter == 'X' && length >= KvmTextInputHeaderLength) {
      // The header fields only: the byte after the header is typed text and is not printed.
      const uint32_t serial = ReadU32LE(payload, 2);
      // Not a strike: only the message quota and the line limiter bound how many there are.
      LogClientLine(connectionId,
                    "[ws] Invalid X details from client " + IdText(connectionId) +
                        " longueur=" + std::to_string(length) +
                        " version=" + std::to_string(static_cast<uint8_t>(payload[1])) +
                        " serial=" + std::to_string(serial) +
                        " declare=" + std::to_string(ReadU16LE(payload, 6)) +
                        " reel=" + std::to_string(length - KvmTextInputHeaderLength));
      Metrics.AddSecurityReject();
      if (serial != 0) {
        TKvmBytes reply;
        RecordRejectedText(serial, payload, reply, connectionId);
        SendReplyOrClose({TKvmWsFrame::Binary(MakePacket(std::move(reply)))}, connectionId);
      }
      return;
    }
    LogClientLine(connectionId, "[ws] Invalid frame details from client " +
                                    IdText(connectionId) + " type=" +
                                    std::to_string(static_cast<uint8_t>(payload[0])) +
                                    " longueur=" + std::to_string(length));
    ReportInvalidFrame(connectionId);
    return;
  }

  if (!TouchClient(connectionId)) {
    LogClientLine(connectionId, "[ws] Client missing or not ready: " + IdText(connectionId));
    CloseConnection(connectionId);
    return;
  }

  try {
    switch (cmd.Letter) {
      case 'A':
        HandleAck(cmd.Serial, connectionId);
        break;
      case 'N':
        HandleNack(cmd.Serial, connectionId);
        break;
      case 'R':
        HandleRefresh(connectionId);
        break;
      case 'P':
        break;  // a keep-alive: the touch above was its whole effect
      case 'G':
        SendTextOrClose(RequestControl(connectionId) ? "CTRL GRANTED" : "CTRL BUSY",
                        connectionId);
        break;
      case 'L':
        ReleaseControl(false, connectionId);
        SendTextOrClose("CTRL RELEASED", connectionId);
        break;
      case 'Z':
        ReleaseControl(true, connectionId);
        break;
      case 'J':
        LockRequest(connectionId);
        break;
      case 'Q':
        SasRequest(connectionId);
        break;
      case 'K':
        KeyEvent(cmd.Down, cmd.Key, connectionId);
        break;
      case 'M':
        MouseEvent(cmd.Action, cmd.Button, connectionId, cmd.X, cmd.Y);
        break;
      case 'W':
        WheelEvent(cmd.Delta, connectionId);
        break;
      case 'Y':
        ShortcutEvent(cmd.Keys, connectionId);
        break;
      case 'X': {
        TKvmBytes reply;
        TypeUnicodeText(cmd.Serial, payload, reply, cmd.CodePoints, connectionId);
        SendReplyOrClose({TKvmWsFrame::Binary(MakePacket(std::move(reply)))}, connectionId);
        break;
      }
      default:
        break;
    }
  } catch (const std::exception&) {
    LogClientLine(connectionId, "[input] Command failed (content not logged)");
    SendTextOrClose("ERR INPUT", connectionId);
  }
}

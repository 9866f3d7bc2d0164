#include "kvm_options.h"

#include <cstdlib>
#include <limits>

#include "kvm_protocol.h"

namespace {

// What one parse carries besides the record.
struct TParseState {
  TKvmServerOptions& options;
  bool tokenGiven = false;
};

// One command-line option. A flag takes no value and matches only its exact name; a valued
// option matches its name (value in the next argument) or its name followed by "=".
// `apply` stores the value and returns false when it is refused, which gives `error`.
struct TOptionDef {
  std::string_view name;
  bool takesValue;
  const char* error;
  bool (*apply)(TParseState& state, const std::string& value);
};

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool OneOf(const std::string& value, std::initializer_list<std::string_view> accepted) {
  for (std::string_view a : accepted) {
    if (value == a) return true;
  }
  return false;
}

// Stores a number in [lo, hi] into `field`; a text that is not a number is refused like one
// out of range.
bool StoreNumber(const std::string& value, int32_t lo, int32_t hi, int32_t& field) {
  int32_t n;
  if (!ParseNonNegative(value, n) || n < lo || n > hi) return false;
  field = n;
  return true;
}

// The options in the order an argument is tested against them; the first match decides.
// --help and -h are handled before this table.
const TOptionDef kOptions[] = {
    {"--allow-insecure", false, nullptr,
     [](TParseState& s, const std::string&) {
       s.options.AllowInsecure = true;
       return true;
     }},
    {"--encoder", true, "Unsupported encoder",
     [](TParseState& s, const std::string& v) {
       std::string lower = Lower(v);
       if (!OneOf(lower, {"turbojpeg", "auto", "h264_nvenc", "h264_qsv", "h264_amf", "h264_vaapi",
                          "h264_videotoolbox"})) {
         return false;
       }
       s.options.Encoder = std::move(lower);
       return true;
     }},
    {"--bitrate-kbps", true, "--bitrate-kbps expects 128..100000",
     [](TParseState& s, const std::string& v) {
       return StoreNumber(v, 128, 100000, s.options.BitrateKbps);
     }},
    {"--gpu-device", true, nullptr,
     [](TParseState& s, const std::string& v) {
       s.options.GpuDevice = v;
       return true;
     }},
    {"--metrics-csv", true, nullptr,
     [](TParseState& s, const std::string& v) {
       s.options.MetricsCsv = v;
       return true;
     }},
    {"--session-policy", true, "--session-policy expects strict or backend",
     [](TParseState& s, const std::string& v) {
       if (!OneOf(v, {"strict", "backend"})) return false;
       s.options.SessionPolicy = v;
       return true;
     }},
    {"--list-monitors", false, nullptr,
     [](TParseState& s, const std::string&) {
       s.options.ListMonitors = true;
       return true;
     }},
    {"--no-adaptive", false, nullptr,
     [](TParseState& s, const std::string&) {
       s.options.Adaptive = false;
       return true;
     }},
    {"--adaptive", false, nullptr,
     [](TParseState& s, const std::string&) {
       s.options.Adaptive = true;
       return true;
     }},
    {"--native-resolution", false, nullptr,
     [](TParseState& s, const std::string&) {
       s.options.MaxWidth = 32768;
       s.options.MaxHeight = 32768;
       return true;
     }},
    {"--backend", true, "--backend: auto, x11, portal, gdi, dxgi or sck",
     [](TParseState& s, const std::string& v) {
       std::string lower = Lower(v);
       if (!OneOf(lower, {"auto", "x11", "portal", "gdi", "dxgi", "sck"})) return false;
       s.options.Backend = std::move(lower);
       return true;
     }},
    {"--control", false, nullptr,
     [](TParseState& s, const std::string&) {
       s.options.Control = true;
       return true;
     }},
    {"--listen", true, "--listen expects an IPv4 address (e.g. 127.0.0.1 or 0.0.0.0)",
     [](TParseState& s, const std::string& v) {
       if (!IsIPv4Address(v)) return false;
       s.options.Listen = v;
       return true;
     }},
    {"--port", true, "--port must be between 1 and 65535",
     [](TParseState& s, const std::string& v) {
       int32_t port;
       if (!StoreNumber(v, 1, 65535, port)) return false;
       s.options.Port = static_cast<uint16_t>(port);
       return true;
     }},
    {"--token", true, nullptr,
     [](TParseState& s, const std::string& v) {
       s.options.Token = v;
       s.tokenGiven = true;
       return true;
     }},
    {"--view-token", true, nullptr,
     [](TParseState& s, const std::string& v) {
       s.options.ViewToken = v;
       return true;
     }},
    {"--tls-cert", true, nullptr,
     [](TParseState& s, const std::string& v) {
       s.options.TlsCert = v;
       return true;
     }},
    {"--tls-key", true, nullptr,
     [](TParseState& s, const std::string& v) {
       s.options.TlsKey = v;
       return true;
     }},
    {"--monitor", true, "--monitor must be between 0 and 64",
     [](TParseState& s, const std::string& v) { return StoreNumber(v, 0, 64, s.options.Monitor); }},
    {"--max-width", true, "--max-width must be between 64 and 32768",
     [](TParseState& s, const std::string& v) {
       return StoreNumber(v, 64, 32768, s.options.MaxWidth);
     }},
    {"--max-height", true, "--max-height must be between 64 and 32768",
     [](TParseState& s, const std::string& v) {
       return StoreNumber(v, 64, 32768, s.options.MaxHeight);
     }},
    {"--fps", true, "--fps expects 0 (unlimited) or 1..1000",
     [](TParseState& s, const std::string& v) { return StoreNumber(v, 0, 1000, s.options.Fps); }},
    {"--quality", true, "--quality must be between 1 and 100",
     [](TParseState& s, const std::string& v) { return StoreNumber(v, 1, 100, s.options.Quality); }},
};

bool Matches(const TOptionDef& def, std::string_view arg) {
  if (arg == def.name) return true;
  return def.takesValue && arg.size() > def.name.size() && arg.starts_with(def.name) &&
         arg[def.name.size()] == '=';
}

// The checks of the whole combination, once every argument has been read.
bool CheckCombination(TParseState& state, const TKvmEnvLookup& env, std::string& errorText) {
  TKvmServerOptions& o = state.options;
  if (!IsLoopbackHost(o.Listen) && o.TlsCert.empty() && !o.AllowInsecure) {
    errorText =
        "Remote listening without TLS is denied. Configure TLS or use --allow-insecure behind a "
        "VPN.";
    return false;
  }
  if (!state.tokenGiven) o.Token = env("VIMBRIX_TOKEN");
  if (!IsValidToken(o.Token)) {
    errorText = "Token required: 16 to 256 ASCII characters without spaces.";
    return false;
  }
  if (!o.TlsKey.empty() && o.TlsCert.empty()) {
    errorText = "--tls-key requires --tls-cert";
    return false;
  }
  if (o.ViewToken.empty()) o.ViewToken = env("VIMBRIX_VIEW_TOKEN");
  if (o.ViewToken.empty()) return true;
  if (!o.Control) {
    errorText = "--view-token requires --control";
    return false;
  }
  if (!IsValidToken(o.ViewToken)) {
    errorText = "--view-token is invalid (16..256 ASCII characters)";
    return false;
  }
  if (o.ViewToken == o.Token) {
    errorText = "--view-token and --token must be different";
    return false;
  }
  return true;
}

}  // namespace

bool ParseOptions(std::span<const std::string> args, const TKvmEnvLookup& env,
                  TKvmServerOptions& options, std::string& errorText, bool& help) {
  options = TKvmServerOptions{};
  errorText.clear();
  help = false;
  TParseState state{options};

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    }
    const TOptionDef* def = nullptr;
    for (const TOptionDef& d : kOptions) {
      if (Matches(d, arg)) {
        def = &d;
        break;
      }
    }
    if (def == nullptr) {
      errorText = "Unknown option: " + arg;
      return false;
    }
    std::string value;
    if (def->takesValue && !TakeOptionValue(def->name, args, i, value, errorText)) return false;
    if (!def->apply(state, value)) {
      errorText = def->error;
      return false;
    }
  }

  if (options.ListMonitors) return true;
  return CheckCombination(state, env, errorText);
}

bool TakeOptionValue(std::string_view name, std::span<const std::string> args, size_t& index,
                     std::string& value, std::string& errorText) {
  value.clear();
  errorText.clear();
  const std::string& arg = args[index];
  if (arg == name) {
    if (index + 1 >= args.size()) {
      errorText = "Missing argument for " + std::string(name);
      return false;
    }
    ++index;
    value = args[index];
  } else if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
  } else {
    errorText = "Unknown option: " + arg;
    return false;
  }
  if (value.empty()) {
    errorText = "Empty value for " + std::string(name);
    return false;
  }
  return true;
}

bool ParseNonNegative(std::string_view text, int32_t& value) {
  value = 0;
  if (text.empty()) return false;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    if (n > std::numeric_limits<int32_t>::max()) return false;
  }
  value = static_cast<int32_t>(n);
  return true;
}

bool ParseIPv4Address(std::string_view text, std::array<uint8_t, 4>& octets) {
  octets = {};
  if (text.size() < 7 || text.size() > 15) return false;
  std::array<uint8_t, 4> parsed{};
  size_t start = 0;
  for (int group = 0; group < 4; ++group) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const bool last = group == 3;
    // The first three groups end at a dot, the fourth at the end of the text.
    if (last ? end != text.size() : end == text.size()) return false;
    const std::string_view digits = text.substr(start, end - start);
    int32_t n;
    if (digits.empty() || digits.size() > 3 || !ParseNonNegative(digits, n) || n > 255) {
      return false;
    }
    parsed[group] = static_cast<uint8_t>(n);
    start = end + 1;
  }
  octets = parsed;
  return true;
}

bool IsIPv4Address(std::string_view text) {
  std::array<uint8_t, 4> octets;
  return ParseIPv4Address(text, octets);
}

bool IsValidToken(std::string_view text) {
  if (text.size() < 16 || text.size() > 256) return false;
  for (char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 33 || code > 126) return false;
  }
  return true;
}

const std::string& UsageText() {
  static const std::string text =
      "VimbrixServer [--listen IP] [--port PORT] [--token SECRET]\r\n"
      "              [--view-token SECRET] [--fps 0|1..1000]\r\n"
      "              [--quality 1..100] [--control]\r\n"
      "              [--tls-cert FILE] [--tls-key FILE]\r\n"
      "              [--backend auto|x11|portal|gdi|dxgi|sck]\r\n"
      "              [--monitor N] [--list-monitors]\r\n"
      "              [--native-resolution] [--max-width N --max-height N]\r\n"
      "              [--adaptive|--no-adaptive]\r\n"
      "              [--encoder turbojpeg|auto|h264_nvenc|h264_qsv|\r\n"
      "                         h264_amf|h264_vaapi|h264_videotoolbox]\r\n"
      "              [--bitrate-kbps 128..100000] [--gpu-device DEVICE]\r\n"
      "              [--session-policy strict|backend] [--metrics-csv FILE]\r\n"
      "              [--allow-insecure] (explicit for remote ws; VPN required)\r\n"
      "--fps 0: unlimited frame rate (bounded by capture, CPU and ACKs).\r\n"
      "Native resolution by default, including the multi-monitor desktop.\r\n"
      "--max-width/--max-height: optional resolution downscaling.\r\n"
      "--adaptive: allow lower resolution/quality if ACKs are slow.\r\n"
      "Safety limit: 32768 pixels per side, 67,108,864 pixels total.\r\n"
      "Default: --listen 127.0.0.1 --port 7900 --fps 3 --quality 65\r\n"
      "Token: --token SECRET or VIMBRIX_TOKEN (16+ characters).\r\n"
      "--control + --token: control. --view-token / VIMBRIX_VIEW_TOKEN: view only.\r\n"
      "TLS example: --listen 0.0.0.0 --port 7900 --tls-cert server.pem --tls-key server.key\r\n"
      "TLS: --tls-cert with a PEM certificate/key (or PFX on Windows).\r\n"
      "Without TLS, ws:// is unencrypted: use a VPN or SSH tunnel.";
  return text;
}

#include "kvm_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string kToken = "control-token-0123";   // 18 characters
const std::string kView = "view-only-token-456";    // 19 characters

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

TKvmEnvLookup Lookup(const Env& env) {
  return [env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

struct Parsed {
  bool ok;
  bool help;
  std::string error;
  TKvmServerOptions options;
};

Parsed Parse(const Args& args, const Env& env = {}) {
  Parsed p;
  p.ok = ParseOptions(args, Lookup(env), p.options, p.error, p.help);
  return p;
}

// The arguments plus a valid control token, so a case tests only what it names.
Args WithToken(Args args) {
  args.insert(args.begin(), {"--token", kToken});
  return args;
}

TEST(Options, DefaultsOfAnEmptyCommandLine) {
  const Parsed p = Parse({}, {{"VIMBRIX_TOKEN", kToken}});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_FALSE(p.help);
  EXPECT_EQ(p.error, "");
  const TKvmServerOptions& o = p.options;
  EXPECT_EQ(o.Listen, "127.0.0.1");
  EXPECT_EQ(o.Encoder, "turbojpeg");
  EXPECT_EQ(o.GpuDevice, "");
  EXPECT_EQ(o.SessionPolicy, "strict");
  EXPECT_EQ(o.MetricsCsv, "");
  EXPECT_EQ(o.BitrateKbps, 8000);
  EXPECT_FALSE(o.AllowInsecure);
  EXPECT_EQ(o.Backend, "auto");
  EXPECT_EQ(o.Port, 7900);
  EXPECT_EQ(o.Token, kToken);
  EXPECT_EQ(o.ViewToken, "");
  EXPECT_EQ(o.TlsCert, "");
  EXPECT_EQ(o.TlsKey, "");
  EXPECT_EQ(o.Fps, 3);
  EXPECT_EQ(o.Quality, 65);
  EXPECT_FALSE(o.Control);
  EXPECT_EQ(o.MaxWidth, 32768);
  EXPECT_EQ(o.MaxHeight, 32768);
  EXPECT_EQ(o.Monitor, 0);
  EXPECT_FALSE(o.Adaptive);
  EXPECT_FALSE(o.ListMonitors);
}

TEST(Options, EveryOptionStoresItsValue) {
  const Parsed p = Parse(WithToken({
      "--allow-insecure", "--encoder", "H264_NVENC", "--bitrate-kbps=128", "--gpu-device", "0",
      "--metrics-csv", "m.csv", "--session-policy", "backend", "--adaptive", "--backend=GDI",
      "--control", "--listen", "0.0.0.0", "--port", "65535", "--view-token", kView,
      "--tls-cert", "c.pfx", "--tls-key=c.key", "--monitor", "64", "--max-width", "64",
      "--max-height=32768", "--fps", "1000", "--quality", "100"}));
  ASSERT_TRUE(p.ok) << p.error;
  const TKvmServerOptions& o = p.options;
  EXPECT_TRUE(o.AllowInsecure);
  EXPECT_EQ(o.Encoder, "h264_nvenc");
  EXPECT_EQ(o.BitrateKbps, 128);
  EXPECT_EQ(o.GpuDevice, "0");
  EXPECT_EQ(o.MetricsCsv, "m.csv");
  EXPECT_EQ(o.SessionPolicy, "backend");
  EXPECT_TRUE(o.Adaptive);
  EXPECT_EQ(o.Backend, "gdi");
  EXPECT_TRUE(o.Control);
  EXPECT_EQ(o.Listen, "0.0.0.0");
  EXPECT_EQ(o.Port, 65535);
  EXPECT_EQ(o.Token, kToken);
  EXPECT_EQ(o.ViewToken, kView);
  EXPECT_EQ(o.TlsCert, "c.pfx");
  EXPECT_EQ(o.TlsKey, "c.key");
  EXPECT_EQ(o.Monitor, 64);
  EXPECT_EQ(o.MaxWidth, 64);
  EXPECT_EQ(o.MaxHeight, 32768);
  EXPECT_EQ(o.Fps, 1000);
  EXPECT_EQ(o.Quality, 100);
}

TEST(Options, AcceptedValuesTable) {
  const struct {
    Args args;
    bool (*check)(const TKvmServerOptions&);
    const char* what;
  } cases[] = {
      {{"--port=7901"}, [](const TKvmServerOptions& o) { return o.Port == 7901; }, "port="},
      {{"--port", "7901"}, [](const TKvmServerOptions& o) { return o.Port == 7901; }, "port _"},
      {{"--port", "00080"}, [](const TKvmServerOptions& o) { return o.Port == 80; }, "zeros"},
      {{"--fps", "0"}, [](const TKvmServerOptions& o) { return o.Fps == 0; }, "fps 0"},
      {{"--encoder", "TurboJPEG"},
       [](const TKvmServerOptions& o) { return o.Encoder == "turbojpeg"; }, "encoder case"},
      {{"--encoder=auto"}, [](const TKvmServerOptions& o) { return o.Encoder == "auto"; }, "auto"},
      {{"--backend", "SCK"}, [](const TKvmServerOptions& o) { return o.Backend == "sck"; }, "sck"},
      {{"--bitrate-kbps", "100000"},
       [](const TKvmServerOptions& o) { return o.BitrateKbps == 100000; }, "bitrate max"},
      {{"--max-width", "1920", "--native-resolution"},
       [](const TKvmServerOptions& o) { return o.MaxWidth == 32768 && o.MaxHeight == 32768; },
       "native after max"},
      {{"--native-resolution", "--max-width", "1920"},
       [](const TKvmServerOptions& o) { return o.MaxWidth == 1920 && o.MaxHeight == 32768; },
       "max after native"},
      {{"--adaptive", "--no-adaptive"}, [](const TKvmServerOptions& o) { return !o.Adaptive; },
       "no-adaptive last"},
      {{"--quality", "10", "--quality=20"},
       [](const TKvmServerOptions& o) { return o.Quality == 20; }, "repeat overwrites"},
      {{"--listen", "127.0.0.1", "--gpu-device", "--fps"},
       [](const TKvmServerOptions& o) { return o.GpuDevice == "--fps" && o.Fps == 3; },
       "value that looks like an option"},
      {{"--metrics-csv=a=b.csv"},
       [](const TKvmServerOptions& o) { return o.MetricsCsv == "a=b.csv"; }, "equals in value"},
      {{"--monitor", "0"}, [](const TKvmServerOptions& o) { return o.Monitor == 0; }, "monitor 0"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(WithToken(c.args));
    EXPECT_TRUE(p.ok) << c.what << ": " << p.error;
    EXPECT_TRUE(c.check(p.options)) << c.what;
  }
}

TEST(Options, RefusedValuesTable) {
  const std::string portError = "--port must be between 1 and 65535";
  const std::string remoteError =
      "Remote listening without TLS is denied. Configure TLS or use --allow-insecure behind a VPN.";
  const std::string listenError = "--listen expects an IPv4 address (e.g. 127.0.0.1 or 0.0.0.0)";
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{"--port", "0"}, portError},
      {{"--port", "65536"}, portError},
      {{"--port", "79a0"}, portError},
      {{"--port", "-1"}, portError},
      {{"--port", "+80"}, portError},
      {{"--port", " 80"}, portError},
      {{"--port", "99999999999"}, portError},
      {{"--port"}, "Missing argument for --port"},
      {{"--port="}, "Empty value for --port"},
      {{"--port", ""}, "Empty value for --port"},
      {{"--portx=1"}, "Unknown option: --portx"},
      {{"--fps", "1001"}, "--fps expects 0 (unlimited) or 1..1000"},
      {{"--quality", "0"}, "--quality must be between 1 and 100"},
      {{"--quality", "101"}, "--quality must be between 1 and 100"},
      {{"--bitrate-kbps", "127"}, "--bitrate-kbps expects 128..100000"},
      {{"--bitrate-kbps", "100001"}, "--bitrate-kbps expects 128..100000"},
      {{"--monitor", "65"}, "--monitor must be between 0 and 64"},
      {{"--max-width", "63"}, "--max-width must be between 64 and 32768"},
      {{"--max-height", "32769"}, "--max-height must be between 64 and 32768"},
      {{"--encoder", "h265"}, "Unsupported encoder"},
      {{"--ENCODER", "turbojpeg"}, "Unknown option: --ENCODER"},
      {{"--backend", "wayland"}, "--backend: auto, x11, portal, gdi, dxgi or sck"},
      {{"--session-policy", "Strict"}, "--session-policy expects strict or backend"},
      {{"--listen", "localhost"}, listenError},
      {{"--listen", "1.2.3.4."}, listenError},
      {{"--listen", "1.2.3"}, listenError},
      {{"--listen", "1.2.3.256"}, listenError},
      {{"--listen", "0.0.0.0"}, remoteError},
      {{"--listen", "127.0.0.2"}, remoteError},
      {{"--listen", "127.000.0.1"}, remoteError},  // only the exact text is loopback
      // What follows "=" is never repeated: it may be a secret typed into a misspelt option.
      {{"--control=1"}, "Unknown option: --control"},
      {{"--allow-insecure=yes"}, "Unknown option: --allow-insecure"},
      {{"--token-=secret-typed-here-0123"}, "Unknown option: --token-"},
      {{"--tokn=a=b"}, "Unknown option: --tokn"},
      {{"stray"}, "Unknown option: stray"},
      {{"--tls-key", "k.pem"}, "--tls-key requires --tls-cert"},
      // The first error ends the parse, before --help is seen.
      {{"--fps", "x", "--help"}, "--fps expects 0 (unlimited) or 1..1000"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(WithToken(c.args));
    EXPECT_FALSE(p.ok) << c.error;
    EXPECT_FALSE(p.help) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(Options, RemoteListeningNeedsTlsOrAllowInsecure) {
  EXPECT_TRUE(Parse(WithToken({"--listen", "0.0.0.0", "--allow-insecure"})).ok);
  EXPECT_TRUE(Parse(WithToken({"--listen", "10.1.2.3", "--tls-cert", "c.pfx"})).ok);
  // The address check comes before the token check.
  EXPECT_EQ(Parse({"--listen", "0.0.0.0"}).error,
            "Remote listening without TLS is denied. Configure TLS or use --allow-insecure "
            "behind a VPN.");
}

TEST(Options, HelpStopsAtOnce) {
  const Parsed first = Parse({"--help", "--fps", "x"});
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(first.help);
  EXPECT_EQ(first.error, "");
  const Parsed shortForm = Parse({"--control", "-h"});  // no token needed either
  EXPECT_TRUE(shortForm.ok);
  EXPECT_TRUE(shortForm.help);
  const Parsed asValue = Parse(WithToken({"--gpu-device", "--help"}));
  EXPECT_TRUE(asValue.ok);
  EXPECT_FALSE(asValue.help);
  EXPECT_EQ(asValue.options.GpuDevice, "--help");
}

TEST(Options, ListMonitorsSkipsTheCombinationChecks) {
  bool envRead = false;
  TKvmServerOptions o;
  std::string error;
  bool help;
  const TKvmEnvLookup spy = [&](const char*) {
    envRead = true;
    return kToken;
  };
  EXPECT_TRUE(ParseOptions(Args{"--list-monitors", "--listen", "0.0.0.0", "--tls-key", "k"}, spy,
                           o, error, help));
  EXPECT_FALSE(envRead);
  EXPECT_TRUE(o.ListMonitors);
  EXPECT_EQ(o.Token, "");
}

TEST(Options, ControlTokenRules) {
  const std::string tokenError = "Token required: 16 to 256 ASCII characters without spaces.";
  const struct {
    Args args;
    Env env;
    std::string error;  // empty: accepted
    std::string token;
  } cases[] = {
      {{}, {}, tokenError, ""},
      {{}, {{"VIMBRIX_TOKEN", kToken}}, "", kToken},
      {{"--token", "0123456789abcdef"}, {}, "", "0123456789abcdef"},
      {{"--token", "0123456789abcde"}, {}, tokenError, ""},
      {{"--token", "0123456789 abcdef"}, {}, tokenError, ""},
      {{"--token", std::string(256, 'k')}, {}, "", std::string(256, 'k')},
      {{"--token", std::string(257, 'k')}, {}, tokenError, ""},
      // The option wins over the environment, even when the environment's token is valid.
      {{"--token", "short"}, {{"VIMBRIX_TOKEN", kToken}}, tokenError, ""},
      {{"--token", kToken}, {{"VIMBRIX_TOKEN", "env-token-0123456789"}}, "", kToken},
      {{}, {{"VIMBRIX_TOKEN", "has space in it 0123"}}, tokenError, ""},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args, c.env);
    EXPECT_EQ(p.ok, c.error.empty()) << c.error;
    EXPECT_EQ(p.error, c.error);
    if (p.ok) {
      EXPECT_EQ(p.options.Token, c.token);
    }
  }
}

TEST(Options, ViewTokenRules) {
  const struct {
    Args args;
    Env env;
    std::string error;  // empty: accepted
    std::string view;
  } cases[] = {
      {{"--control", "--view-token", kView}, {}, "", kView},
      {{"--control"}, {{"VIMBRIX_VIEW_TOKEN", kView}}, "", kView},
      {{"--control", "--view-token", kView}, {{"VIMBRIX_VIEW_TOKEN", "other-view-token-789"}}, "",
       kView},
      {{}, {{"VIMBRIX_VIEW_TOKEN", kView}}, "--view-token requires --control", ""},
      {{"--view-token", kView}, {}, "--view-token requires --control", ""},
      {{"--control", "--view-token", "short"}, {},
       "--view-token is invalid (16..256 ASCII characters)", ""},
      {{"--control", "--view-token", kToken}, {}, "--view-token and --token must be different",
       ""},
      {{"--control"}, {}, "", ""},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(WithToken(c.args), c.env);
    EXPECT_EQ(p.ok, c.error.empty()) << c.error;
    EXPECT_EQ(p.error, c.error);
    if (p.ok) {
      EXPECT_EQ(p.options.ViewToken, c.view);
    }
  }
}

TEST(Options, TakeOptionValueMovesOntoTheValue) {
  const Args args{"--port", "--fps", "x"};
  size_t index = 0;
  std::string value, error;
  ASSERT_TRUE(TakeOptionValue("--port", args, index, value, error));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(value, "--fps");
  const Args inline_{"--port=80"};
  index = 0;
  ASSERT_TRUE(TakeOptionValue("--port", inline_, index, value, error));
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(value, "80");
  const Args other{"--portal"};
  index = 0;
  EXPECT_FALSE(TakeOptionValue("--port", other, index, value, error));
  EXPECT_EQ(error, "Unknown option: --portal");
}

TEST(Options, ParseNonNegativeTable) {
  const struct {
    std::string text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"0000000000002147483647", true, 2147483647},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    int32_t value = -5;
    EXPECT_EQ(ParseNonNegative(c.text, value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
  }
}

TEST(Options, IPv4AddressTable) {
  using Octets = std::array<uint8_t, 4>;
  const struct {
    std::string text;
    bool ok;
    Octets octets;
  } cases[] = {
      {"127.0.0.1", true, {127, 0, 0, 1}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"010.0.0.1", true, {10, 0, 0, 1}},  // decimal, not octal 8
      {"192.168.001.020", true, {192, 168, 1, 20}},
      {"1.2.3.4.", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.2.3.256", false, {}},
      {"1..2.3", false, {}},
      {".1.2.3", false, {}},
      {"0001.2.3.4", false, {}},  // a group of four characters
      {"1.2.3.x", false, {}},
      {"1.2.3.-4", false, {}},
      {"1.2.3. 4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"1.2.34", false, {}},  // too short
      {"100.100.100.1000", false, {}},  // too long
      {"", false, {}},
  };
  for (const auto& c : cases) {
    Octets octets{9, 9, 9, 9};
    EXPECT_EQ(ParseIPv4Address(c.text, octets), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(octets, c.octets) << "'" << c.text << "'";
    EXPECT_EQ(IsIPv4Address(c.text), c.ok) << "'" << c.text << "'";
  }
}

TEST(Options, ListenAddressIsRebuiltWithoutLeadingZeros) {
  const struct {
    std::string text;
    std::string address;
  } cases[] = {
      {"127.000.000.001", "127.0.0.1"},
      {"000.000.000.000", "0.0.0.0"},
      {"010.001.000.099", "10.1.0.99"},
      {"192.168.1.20", "192.168.1.20"},
      {"localhost", "localhost"},  // not an address: left for the socket library to refuse
  };
  for (const auto& c : cases) EXPECT_EQ(ListenAddress(c.text), c.address) << c.text;
}

TEST(Options, TokenCharacterSet) {
  EXPECT_TRUE(IsValidToken(std::string(16, '!')));
  EXPECT_TRUE(IsValidToken(std::string(16, '~')));
  for (char bad : {' ', '\t', '\x7f', '\x80', '\xff', '\0'}) {
    std::string token(16, 'a');
    token[7] = bad;
    EXPECT_FALSE(IsValidToken(token)) << static_cast<int>(static_cast<unsigned char>(bad));
  }
}

TEST(Options, UsageTextMatchesGoldenFileByteForByte) {
  std::ifstream file(std::string(KVM_SOURCE_DIR) + "/tests/golden/usage.txt", std::ios::binary);
  ASSERT_TRUE(file) << "missing tests/golden/usage.txt";
  const std::string golden((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(UsageText(), golden);
  EXPECT_EQ(UsageText().back(), '.');  // no line end after the last line
}

}  // namespace

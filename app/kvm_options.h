// kvm_options: the command line and its environment variables, parsed into one record.
//
// There is no configuration file: the program is configured by its arguments plus
// VIMBRIX_TOKEN and VIMBRIX_VIEW_TOKEN (the tokens when their options are absent). Each value
// is checked as it is read; once every argument is read the combination is checked (remote
// listening needs TLS or --allow-insecure, the tokens must be valid and distinct). The parser
// prints nothing: the main block prints "Error: ", the error text and the usage text, and ends
// with exit code 2.
//
// Everything here is pure. The environment is reached only through the lookup the caller
// passes, so tests need no real environment. Any thread may call these functions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// The effective settings. The defaults below are those of an empty command line.
struct TKvmServerOptions {
  std::string Listen = "127.0.0.1";  // an IPv4 address (IsIPv4Address)
  std::string Encoder = "turbojpeg";  // lower-cased
  std::string GpuDevice;
  std::string SessionPolicy = "strict";  // "strict" or "backend"
  std::string MetricsCsv;  // empty: no metrics file
  int32_t BitrateKbps = 8000;
  bool AllowInsecure = false;
  std::string Backend = "auto";  // lower-cased
  uint16_t Port = 7900;
  std::string Token;  // secret: never print it
  std::string ViewToken;  // secret: never print it; empty = no view-only token
  std::string TlsCert;
  std::string TlsKey;
  int32_t Fps = 3;  // 0 = unlimited
  int32_t Quality = 65;
  bool Control = false;
  int32_t MaxWidth = 32768;
  int32_t MaxHeight = 32768;
  int32_t Monitor = 0;  // 0 = the whole virtual desktop, 1.. = one monitor
  bool Adaptive = false;
  bool ListMonitors = false;
};

// Returns the value of an environment variable, or an empty string when it is not set.
using TKvmEnvLookup = std::function<std::string(const char* name)>;

// The lookup of the process's real environment.
std::string KvmProcessEnv(const char* name);

// Parses `args` (the arguments after the program name) into `options`, which is first reset
// to the defaults. Returns true on success, or as soon as --help or -h is met (`help` true,
// the remaining arguments unread and no combination checked). Returns false with `errorText`
// at the first error; `options` may then be partly filled and must not be used. With
// --list-monitors no combination is checked and the environment is not read.
bool ParseOptions(std::span<const std::string> args, const TKvmEnvLookup& env,
                  TKvmServerOptions& options, std::string& errorText, bool& help);

// The usage text: lines separated by CR LF, the last one without a line end.
const std::string& UsageText();

// Reads the value of the valued option `name` whose argument is args[index]: either the next
// argument (whatever it is; `index` then moves onto it) or the text after "name=". False with
// "Missing argument for NAME", "Empty value for NAME" or "Unknown option: " followed by the
// argument up to its first "=" (a value typed after it is never repeated).
bool TakeOptionValue(std::string_view name, std::span<const std::string> args, size_t& index,
                     std::string& value, std::string& errorText);

// A decimal number of digits only (leading zeros allowed, no sign, no space) that fits a
// 32-bit signed integer. `value` is 0 when the result is false.
bool ParseNonNegative(std::string_view text, int32_t& value);

// A dotted IPv4 address of four decimal groups of 1 to 3 digits, each at most 255, 7 to 15
// characters in all. Leading zeros are decimal, never octal: "010.0.0.1" is 10.0.0.1.
// `octets` receives the four groups in text order (network order); on false it is all zero.
bool ParseIPv4Address(std::string_view text, std::array<uint8_t, 4>& octets);
bool IsIPv4Address(std::string_view text);
// The address to bind for `listen`, rebuilt from its four groups without leading zeros
// ("127.000.000.001" gives "127.0.0.1"), which the socket library would refuse; a text that
// is not an IPv4 address is returned as it is.
std::string ListenAddress(std::string_view listen);

// A token of 16 to 256 characters, each printable ASCII without space (codes 33 to 126).
bool IsValidToken(std::string_view text);

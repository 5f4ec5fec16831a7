/*
 * Turns the server's argument words into an OptionsT. ParseOptions walks them from the left,
 * splits each into name and value, looks the name up with Find and leaves it to Store to check and
 * write the value. The first failure ends the walk with its text in the result. Usage keeps its
 * own list beside the table, and DebugSwitches works on a plain number.
 */
#include "server/frame/options.h"

#include <charconv>
#include <optional>

#include "foundation/text/data_size.h"

namespace server::frame {

namespace {

enum class OptKind { kText, kInt, kSize };

constexpr int64_t kMinPort = 1;
constexpr int64_t kMaxPort = 65535;

struct OptDefT {
  const char* name;
  OptKind kind;
  const char* help;
};

// Store picks the target field by name, so a new kInt row also needs an assignment there: without
// one it is accepted, marked as passed and changes nothing. A second kText row would overwrite
// cfg.
constexpr OptDefT kOptions[] = {
    {"cfg", OptKind::kText, "configuration file"},
    {"cpu", OptKind::kInt, "CPU count"},
    {"debug", OptKind::kInt, "extend log to debug"},
    {"size", OptKind::kSize, "max base size"},
    {"tp", OptKind::kInt, "tcp port"},
};

const OptDefT* Find(std::string_view name) {
  for (const OptDefT& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes no plus sign.
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  // With its plus cut off, "+-1" would reach from_chars as "-1" and pass as a number.
  if (digits.empty() || (s[0] == '+' && digits[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Overflow shows in ec, trailing characters only in end: "1.5" stops at the dot with v = 1.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// On false, o is unchanged and error holds the message.
bool Store(OptionsT& o, const OptDefT& def, std::string_view value, std::string& error) {
  const std::string name = def.name;
  if (def.kind == OptKind::kInt) {
    std::optional<int64_t> v = ParseInt(value);
    if (!v) {
      error = "invalid value \"" + std::string(value) + "\" for option -" + name;
      return false;
    }
    // A port is 16 bits: a larger number would be wrapped by the listen, and
    // 0 would silently mean the default port instead of the file's.
    if (name == "tp" && (*v < kMinPort || *v > kMaxPort)) {
      error = "invalid value \"" + std::string(value) + "\" for option -" + name +
              ": a port is 1 to 65535";
      return false;
    }
    if (name == "cpu") o.cpu = *v;
    if (name == "debug") o.debug = *v;
    if (name == "tp") o.tp = *v;
  } else if (def.kind == OptKind::kSize) {
    // An empty size would give every base without its own maximum no room.
    cust_error::Error err = value.empty() ? cust_error::Error::Plain("empty size")
                                          : util::ParseSizeInt64(value).error();
    if (err) {
      error =
          "invalid value \"" + std::string(value) + "\" for option -" + name + ": " + err.Text();
      return false;
    }
    // Stored as typed; the parsed number serves only as a check here.
    o.size = std::string(value);
  } else {
    o.cfg = std::string(value);
  }
  o.passed.insert(name);
  return true;
}

}  // namespace

ParsedOptionsT ParseOptions(std::span<const std::string> args, std::string_view default_cfg) {
  ParsedOptionsT r;
  r.options.cfg = std::string(default_cfg);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and plain words end the options
    if (a == "--") break;
    // "-tp" and "--tp" both give "tp"; "---cpu" leaves "-cpu", which the next check refuses.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.kind = ParsedOptionsT::kError;
      r.error = "bad option syntax: " + std::string(a);
      return r;
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Only the first '=' splits, so a path may contain more of them. "-cpu=" gives an empty value,
    // not a missing one, and so does not take the next word.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      r.kind = ParsedOptionsT::kHelp;
      return r;
    }
    const OptDefT* def = Find(name);
    if (def == nullptr) {
      r.kind = ParsedOptionsT::kError;
      r.error = "option provided but not defined: -" + std::string(name);
      return r;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        r.kind = ParsedOptionsT::kError;
        r.error = "option needs an argument: -" + std::string(name);
        return r;
      }
      // The next word is taken whatever it looks like: "-debug -5" stores -5, and "-cfg -h" makes
      // "-h" the file name.
      value = args[++i];
    }
    if (!Store(r.options, *def, *value, r.error)) {
      r.kind = ParsedOptionsT::kError;
      return r;
    }
  }
  return r;
}

std::string Usage(std::string_view program, std::string_view default_cfg) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  auto line = [&](const char* name, const char* kind, const char* help, const std::string& def) {
    out += std::string("  -") + name + " " + kind + "\n        " + help;
    if (!def.empty()) out += " (default " + def + ")";
    out += "\n";
  };
  line("cfg", "string", "configuration file", "\"" + std::string(default_cfg) + "\"");
  line("cpu", "int", "CPU count", "1");
  line("debug", "int", "extend log to debug", "");
  line("size", "string", "max base size", "\"500gb\"");
  line("tp", "int", "tcp port", "7777");
  return out;
}

DebugSwitchesT DebugSwitches(int64_t option) {
  if (option <= 0) return {};
  // Integer division: 9 gives level 9 without writing, 10 gives 10 - 1 = 9 with it.
  return {true, option - option / 10, option / 10 > 0};
}

}  // namespace server::frame

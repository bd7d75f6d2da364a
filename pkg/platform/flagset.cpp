#include "pkg/platform/flagset.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "pkg/platform/quote.h"

namespace platform {
namespace {

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::string replaceNewlines(const std::string& text, std::string_view with) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += with;
    } else {
      out += c;
    }
  }
  return out;
}

void defaultUsage(const FlagSet& set, const std::string& name) {
  if (name.empty()) {
    set.Output() << "Usage:\n";
  } else {
    set.Output() << "Usage of " << name << ":\n";
  }
  set.PrintDefaults();
}

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), output_(&std::cerr) {}

FlagSet::Flag& FlagSet::Define(const std::string& name, const std::string& usage, Kind kind) {
  if (Find(name) != nullptr) {
    // Two definitions of one name are a programming error, not a user one.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  Flag& flag = flags_.emplace_back();
  flag.name = name;
  flag.usage = usage;
  flag.kind = kind;
  return flag;
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&name](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  Flag& flag = Define(name, usage, Kind::kString);
  flag.string_value = flag.string_default = def;
  return &flag.string_value;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage, Check check) {
  std::string* value = String(name, def, usage);
  flags_.back().check = std::move(check);
  return value;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& flag = Define(name, usage, Kind::kBool);
  flag.bool_value = flag.bool_default = def;
  return &flag.bool_value;
}

Duration* FlagSet::DurationVar(const std::string& name, Duration def, const std::string& usage) {
  Flag& flag = Define(name, usage, Kind::kDuration);
  flag.duration_value = flag.duration_default = def;
  return &flag.duration_value;
}

Duration* FlagSet::DurationVar(const std::string& name, Duration def, const std::string& usage,
                               DurationCheck check) {
  Duration* value = DurationVar(name, def, usage);
  flags_.back().duration_check = std::move(check);
  return value;
}

std::vector<std::pair<std::string, std::string>> FlagSet::Values() const {
  std::vector<std::pair<std::string, std::string>> values;
  for (const Flag& f : flags_) {
    switch (f.kind) {
      case Kind::kString:
        values.emplace_back(f.name, f.string_value);
        break;
      case Kind::kBool:
        values.emplace_back(f.name, f.bool_value ? "true" : "false");
        break;
      case Kind::kDuration:
        values.emplace_back(f.name, FormatDuration(f.duration_value));
        break;
    }
  }
  std::sort(values.begin(), values.end());
  return values;
}

void FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kDuration) line += " duration";
    // A short entry ("  -x") keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceNewlines(f->usage, "\n    \t");
    switch (f->kind) {
      case Kind::kString:
        if (!f->string_default.empty()) line += " (default " + Quote(f->string_default) + ")";
        break;
      case Kind::kBool:
        if (f->bool_default) line += " (default true)";
        break;
      case Kind::kDuration:
        if (f->duration_default != Duration::zero()) {
          line += " (default " + FormatDuration(f->duration_default) + ")";
        }
        break;
    }
    Output() << line << "\n";
  }
}

void FlagSet::RunUsage() {
  if (usage_) {
    usage_();
  } else {
    defaultUsage(*this, name_);
  }
}

ParseOutcome FlagSet::Fail(const std::string& message) {
  Output() << message << "\n";
  RunUsage();
  if (handling_ == ErrorHandling::kExitOnError) {
    Output().flush();
    std::exit(2);
  }
  return ParseOutcome::kError;
}

ParseOutcome FlagSet::Help() {
  RunUsage();
  if (handling_ == ErrorHandling::kExitOnError) {
    Output().flush();
    std::exit(0);
  }
  return ParseOutcome::kHelp;
}

bool FlagSet::IsSet(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.set;
  }
  return false;
}

std::optional<ParseOutcome> FlagSet::SetValue(Flag& flag, const std::string& value) {
  flag.set = true;
  switch (flag.kind) {
    case Kind::kString:
      if (flag.check) {
        if (std::string why = flag.check(value); !why.empty()) {
          return Fail("invalid value " + Quote(value) + " for flag -" + flag.name + ": " + why);
        }
      }
      flag.string_value = value;
      return std::nullopt;
    case Kind::kBool:
      if (std::optional<bool> parsed = parseBool(value)) {
        flag.bool_value = *parsed;
        return std::nullopt;
      }
      return Fail("invalid boolean value " + Quote(value) + " for -" + flag.name + ": parse error");
    case Kind::kDuration:
      if (Result<Duration> parsed = ParseDuration(value); parsed.OK()) {
        if (flag.duration_check) {
          if (std::string why = flag.duration_check(parsed.value()); !why.empty()) {
            return Fail("invalid value " + Quote(value) + " for flag -" + flag.name + ": " + why);
          }
        }
        flag.duration_value = parsed.value();
        return std::nullopt;
      }
      return Fail("invalid value " + Quote(value) + " for flag -" + flag.name + ": parse error");
  }
  return std::nullopt;
}

std::optional<ParseOutcome> FlagSet::ParseOne(const std::vector<std::string>& args,
                                              std::size_t& next) {
  if (next == args.size()) return ParseOutcome::kOK;
  const std::string& arg = args[next];
  if (arg.size() < 2 || arg[0] != '-') return ParseOutcome::kOK;  // "-" alone included
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    if (arg.size() == 2) {  // a lone "--" ends the flags and is consumed
      ++next;
      return ParseOutcome::kOK;
    }
    dashes = 2;
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
  ++next;

  std::optional<std::string> value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  Flag* flag = Find(name);
  if (flag == nullptr) {
    if (name == "help" || name == "h") return Help();
    return Fail("flag provided but not defined: -" + name);
  }
  if (value) return SetValue(*flag, *value);
  // A boolean flag never takes the next argument as its value.
  if (flag->kind == Kind::kBool) return SetValue(*flag, "true");
  if (next == args.size()) return Fail("flag needs an argument: -" + name);
  return SetValue(*flag, args[next++]);
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t next = 0;
  std::optional<ParseOutcome> outcome;
  while (!outcome) outcome = ParseOne(args, next);
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return *outcome;
}

}  // namespace platform

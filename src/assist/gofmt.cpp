/*
 * Formats values with printf-style verbs and provides the quoting, counting and padding that this
 * rests on. SprintfArgs walks the format once, collects flags, width and precision into a
 * VerbFlags and hands the next argument to FormatOne. That chooses a text by verb and kind of
 * value, and Pad applies the width last, so the number helpers leave the width alone. A missing
 * verb or a wrong number of arguments does not fail the call but shows up as a "%!" note in the
 * result.
 */
#include "assist/gofmt.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstdio>

#include "assist/utf8.h"

namespace assist {

namespace {

// Decides which characters Quote copies as they are. Refused are controls, invisible and
// direction-changing characters, line and paragraph separators and the private use area; whatever
// is not listed passes, unassigned code points included.
bool IsPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F))
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return true;
}

// A width or precision of -1 means not given, which keeps "%.0f" apart from "%f".
struct VerbFlags {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
};

// The numeric argument tells whether the 0 flag may fill with zeros; other text gets blanks. The
// minus flag wins over 0. Zeros go behind the sign: "-42" at width 6 becomes "-00042".
std::string Pad(std::string body, const VerbFlags& flags, bool numeric) {
  if (flags.width < 0) return body;
  const size_t n = RuneCount(body);
  const size_t w = static_cast<size_t>(flags.width);
  if (n >= w) return body;
  if (flags.minus) return body + std::string(w - n, ' ');
  if (flags.zero && numeric) {
    size_t signEnd = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    return body.substr(0, signEnd) + std::string(w - n, '0') + body.substr(signEnd);
  }
  return std::string(w - n, ' ') + body;
}

// Cuts between characters, so a multi-byte one is not split; a negative precision means no limit.
std::string Truncate(const std::string& s, int precision) {
  if (precision < 0) return s;
  size_t i = 0, count = 0;
  while (i < s.size() && count < static_cast<size_t>(precision)) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
    ++count;
  }
  return s.substr(0, i);
}

std::string WithSign(std::string digits, bool negative, const VerbFlags& flags) {
  if (negative) return "-" + digits;
  if (flags.plus) return "+" + digits;
  if (flags.space) return " " + digits;
  return digits;
}

std::string FormatInteger(const FmtArg& a, char verb, const VerbFlags& flags) {
  const bool negative = a.kind() == FmtArg::Kind::kInt && a.asInt() < 0;
  // Subtracting from unsigned zero gives the magnitude even of the smallest int64_t, where a
  // signed negation would overflow.
  uint64_t mag = a.kind() == FmtArg::Kind::kUint ? a.asUint()
                 : negative                      ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.asInt())
                                                 : static_cast<uint64_t>(a.asInt());
  std::string digits;
  switch (verb) {
    case 'x':
      digits = fmt::format("{:x}", mag);
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      break;
    case 'o':
      digits = fmt::format("{:o}", mag);
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    default:
      digits = std::to_string(mag);
      break;
  }
  // For integers the precision is a minimum number of digits, the sign not counted: 7 with "%.3d"
  // gives "007".
  if (flags.precision >= 0 && digits.size() < static_cast<size_t>(flags.precision)) {
    digits.insert(0, static_cast<size_t>(flags.precision) - digits.size(), '0');
  }
  return WithSign(digits, negative, flags);
}

// Rebuilds a conversion such as "%+.2f" for fmt::sprintf. The width and the minus and 0 flags are
// left out because Pad handles them. Without a precision, f, e and g use the printf default of
// six.
std::string FormatFloat(double d, char verb, const VerbFlags& flags) {
  std::string f = "%";
  if (flags.plus) f += '+';
  if (flags.space) f += ' ';
  if (flags.sharp) f += '#';
  if (flags.precision >= 0) {
    f += '.';
    f += std::to_string(flags.precision);
  }
  f += verb;
  return fmt::sprintf(f, d);
}

// Works on bytes, two digits each, so a two-byte UTF-8 character gives four digits.
std::string HexString(const std::string& s, bool upper) {
  std::string out;
  for (unsigned char ch : s) out += upper ? fmt::format("{:02X}", ch) : fmt::format("{:02x}", ch);
  return out;
}

std::string NaturalText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError:
    case FmtArg::Kind::kTime:
      return a.str();
    case FmtArg::Kind::kInt:
      return std::to_string(a.asInt());
    case FmtArg::Kind::kUint:
      return std::to_string(a.asUint());
    case FmtArg::Kind::kDouble:
      // Gives the shortest text that reads back as the same double, so 0.1 stays "0.1".
      return fmt::format("{}", a.asDouble());
    case FmtArg::Kind::kBool:
      // FmtArg keeps a boolean in its integer field.
      return a.asInt() ? "true" : "false";
    case FmtArg::Kind::kList:
      return ListText(a.list());
  }
  return "";
}

// A verb that does not suit the kind of value falls back to the natural text instead of failing,
// so "%d" with "abc" prints abc. That fallback is padded as plain text, hence with blanks even
// under the 0 flag.
std::string FormatOne(const FmtArg& a, char verb, const VerbFlags& flags) {
  using K = FmtArg::Kind;
  const bool isInt = a.kind() == K::kInt || a.kind() == K::kUint;
  switch (verb) {
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      if (isInt) return Pad(FormatInteger(a, verb, flags), flags, true);
      if ((verb == 'x' || verb == 'X') && (a.kind() == K::kString || a.kind() == K::kError)) {
        return Pad(HexString(a.str(), verb == 'X'), flags, false);
      }
      if (a.kind() == K::kDouble && verb != 'd')
        return Pad(FormatFloat(a.asDouble(), verb == 'X' ? 'A' : 'a', flags), flags, true);
      return Pad(NaturalText(a), flags, false);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind() == K::kDouble) return Pad(FormatFloat(a.asDouble(), verb, flags), flags, true);
      if (isInt) {
        // Beyond 2^53 a double cannot hold every integer, so large values may be rounded.
        double d = a.kind() == K::kInt ? static_cast<double>(a.asInt()) : static_cast<double>(a.asUint());
        return Pad(FormatFloat(d, verb, flags), flags, true);
      }
      return Pad(NaturalText(a), flags, false);
    case 'q':
      if (isInt) {
        const int32_t r =
            static_cast<int32_t>(a.kind() == K::kInt ? a.asInt() : static_cast<int64_t>(a.asUint()));
        const std::string rune = EncodeRune(r);
        return Pad("'" + rune + "'", flags, false);
      }
      if (a.kind() == K::kList) {
        // Each item is quoted on its own, giving ["a" "b c"]; the precision is not applied to
        // lists.
        std::string out = "[";
        for (size_t i = 0; i < a.list().size(); ++i) {
          if (i) out += ' ';
          out += Quote(a.list()[i]);
        }
        return Pad(out + "]", flags, false);
      }
      // Cut before quoting, so the precision counts characters of the value and not of its
      // escapes, and the closing quote stays.
      return Pad(Quote(Truncate(NaturalText(a), flags.precision)), flags, false);
    case 'c':
      if (isInt) return Pad(EncodeRune(static_cast<int32_t>(a.asInt())), flags, false);
      return Pad(NaturalText(a), flags, false);
    case 't':
    case 's':
    case 'v':
    default:
      if (a.kind() == K::kDouble && verb == 'v') return Pad(NaturalText(a), flags, true);
      // Integers keep their sign flags and minimum digits under these verbs; an unknown verb ends
      // up here as well.
      if (isInt) return Pad(FormatInteger(a, 'd', flags), flags, true);
      return Pad(Truncate(NaturalText(a), flags.precision), flags, false);
  }
}

// Go type names, used by SprintfArgs in its note on surplus arguments.
const char* KindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kDouble:
      return "float64";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kError:
      return "*errors.errorString";
    case FmtArg::Kind::kList:
      return "[]string";
    case FmtArg::Kind::kTime:
      return "time.Time";
  }
  return "?";
}

}  // namespace

size_t RuneCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    DecodeRune(text, i, len);
    i += len;
    ++count;
  }
  return count;
}

// A text that already has width characters or more comes back uncut.
std::string PadRunes(std::string_view text, size_t width, bool left) {
  const size_t n = RuneCount(text);
  if (n >= width) return std::string(text);
  return left ? std::string(text) + std::string(width - n, ' ')
              : std::string(width - n, ' ') + std::string(text);
}

std::string ListText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  return out + "]";
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t len;
    const int32_t r = DecodeRune(text, i, len);
    // A negative result marks invalid UTF-8; the raw byte is written as hex, so its value stays
    // visible in the output.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += len;
  }
  return out + "\"";
}

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  size_t argIndex = 0;
  for (size_t i = 0; i < format.size();) {
    const char ch = format[i];
    if (ch != '%') {
      out += ch;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    VerbFlags flags;
    // Flags may come in any order and repeat. A leading 0 is taken as a flag, so in "%05d" the
    // width read afterwards is 5.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-')
        flags.minus = true;
      else if (f == '+')
        flags.plus = true;
      else if (f == '0')
        flags.zero = true;
      else if (f == ' ')
        flags.space = true;
      else if (f == '#')
        flags.sharp = true;
      else
        break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      flags.width = (flags.width < 0 ? 0 : flags.width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits means precision 0.
      flags.precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        flags.precision = flags.precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    // "%%" uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The note names the verb, as in "%!d(MISSING)", and the rest of the format is still
    // processed.
    if (argIndex >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += FormatOne(args[argIndex++], verb, flags);
  }
  // Surplus arguments are listed with kind and value: "%d" with 1 and "x" gives "1%!(EXTRA
  // string=x)".
  if (argIndex < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argIndex; k < args.size(); ++k) {
      if (k > argIndex) out += ", ";
      out += std::string(KindName(args[k])) + "=" + NaturalText(args[k]);
    }
    out += ")";
  }
  return out;
}

// Works on its own copy of the arguments. A mapped error comes back as a string value, which
// prints alike under every verb but is named string in the note on surplus arguments. When the
// result is then formatted, width and precision count the mapped text.
std::vector<FmtArg> MapTextArgs(std::vector<FmtArg> args, std::string (*map)(std::string_view)) {
  for (FmtArg& arg : args) {
    switch (arg.kind()) {
      case FmtArg::Kind::kString:
      case FmtArg::Kind::kError:
        arg = FmtArg(map(arg.str()));
        break;
      case FmtArg::Kind::kList: {
        std::vector<std::string> items;
        items.reserve(arg.list().size());
        for (const std::string& item : arg.list()) items.push_back(map(item));
        arg = FmtArg(items);
        break;
      }
      default:
        break;
    }
  }
  return args;
}

}  // namespace assist

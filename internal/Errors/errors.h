// Structured errors.
//
// corvane::error is the one error value every package returns: empty on
// success, else carrying either the program's own errors::Error or a platform
// error (its text), and a code for the decisions of callers.
// Nothing is thrown across package boundaries; library exceptions are caught
// at the edge and turned into an error.
//
//   corvane::error err = DoThing();
//   if (err) { ...; return err; }          // true means failure
//   err.Text();                            // what the user sees
//   err.AsError();                         // the program's Error, or nullptr
//
// errors::E builds an Error from typed arguments in any order (Op, Kind,
// Message, Severity, TrackingId, an error). Wrapping an error that holds an
// Error copies it and folds duplicate or missing fields into the new one; the
// caller's Error is never modified. The wrapped error's code is kept, so a
// failure is told apart however often it was wrapped. An error value is
// immutable and cheap to copy (shared ownership), so it is safe to read from
// several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane {

namespace errors {
struct Error;
}

// Where a call was written. As a defaulted parameter,
// `CallSite where = CallSite::Current()` names the caller's file and line
// (the compiler's __builtin_FILE and __builtin_LINE, which every compiler we
// build with has; std::source_location needs a newer clang than the fuzz
// build's).
struct CallSite {
  const char* file = "";
  unsigned line = 0;
  static constexpr CallSite Current(const char* file = __builtin_FILE(),
                                    unsigned line = __builtin_LINE()) {
    return CallSite{file, line};
  }
};

class [[nodiscard]] error {
 public:
  // What a failure was, for the decisions of callers; never shown. The text
  // is what the user sees.
  enum class Code : uint8_t {
    kUnknown = 0,  // no code given
    kTransport,    // no response: connection, TLS, proxy or token fetch
    kNotFound,     // the server has no such item (404)
    kUnavailable,  // an unexpected status of a server, but 400 (a refusal)
    kExpired,      // signed data past its expiry
    kUnsigned,     // signatures below their threshold
  };

  // The empty error: success.
  error() = default;

  // A platform error (a failure of the operating system or of a library), with
  // the text it shows.
  static error Plain(std::string text);
  // A failure to get a response for a URL, as an HTTP client reports it
  // (IsTransport).
  static error Url(std::string text);
  // The program's Error, with the code of the error it wraps (kUnknown when
  // it wraps none).
  static error FromError(errors::Error e);

  // The same error with code.
  error WithCode(Code code) const;
  Code code() const;
  bool IsTransport() const { return code() == Code::kTransport; }
  bool IsNotFound() const { return code() == Code::kNotFound; }
  bool IsUnavailable() const { return code() == Code::kUnavailable; }
  bool IsExpired() const { return code() == Code::kExpired; }
  bool IsUnsigned() const { return code() == Code::kUnsigned; }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; empty for success.
  std::string Text() const;
  // The program's Error this value carries, or nullptr for success and for a
  // platform error.
  const errors::Error* AsError() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

std::ostream& operator<<(std::ostream& os, const error& err);

namespace errors {

struct Op {
  std::string value;
};
struct Message {
  std::string value;
};
struct TrackingId {
  std::string value;
};

struct Kind {
  int64_t value = 0;
  std::string String() const;
  friend bool operator==(Kind a, Kind b) { return a.value == b.value; }
};
inline const Kind KindUnexpected{0};
inline const Kind KindCancelled{1};
inline const Kind KindInvalid{3};
inline const Kind KindTimedOut{4};
inline const Kind KindNotExist{5};
inline const Kind KindAlreadyExists{6};
inline const Kind KindPermissionDenied{7};
inline const Kind KindResourceExhausted{8};
inline const Kind KindOutOfRange{11};
inline const Kind KindNotImplemented{12};
inline const Kind KindInternal{13};
inline const Kind KindUnauthenticated{16};
inline const Kind KindExpired{10000};
inline const Kind KindIO{10001};

struct Severity {
  uint32_t value = 0;
  std::string String() const;
  friend bool operator==(Severity a, Severity b) { return a.value == b.value; }
};
inline const Severity SeverityError{2};
inline const Severity SeverityWarning{3};
inline const Severity SeverityInfo{4};
inline const Severity SeverityDebug{5};

// The program's structured error record. Build it only with E.
struct Error {
  std::string Op;
  errors::Kind Kind;
  std::string Message;
  errors::Severity Severity;
  corvane::error Err;  // the wrapped cause; empty when unset
  std::string TrackingId;

  // The text: Op, kind, message, tracking id and cause joined by ": "; a
  // wrapped non-zero Error follows ":\n\t".
  std::string Text() const;
  // Zero for display: no Op, Kind, Err or TrackingId.
  bool isZero() const;
};

// The Op values down the chain, starting with e's own (even when empty).
std::vector<std::string> Ops(const Error& e);

// Writes err to the process-wide logger: a plain error at error level with its
// text; an Error with the fields "operations", "kind" and "tracking" at the
// level its severity names.
void LogError(const corvane::error& err);

namespace detail {

struct Builder {
  Error e;
  bool bad = false;
  corvane::error bad_result;

  void Set(const errors::Op& v) { e.Op = v.value; }
  void Set(const errors::Kind& v) { e.Kind = v; }
  void Set(const errors::Message& v) { e.Message = v.value; }
  void Set(const errors::Severity& v) { e.Severity = v; }
  void Set(const errors::TrackingId& v) { e.TrackingId = v.value; }
  // An Error argument, or an error value: an Error inside is copied.
  void Set(const Error& v) { e.Err = corvane::error::FromError(v); }
  void Set(const corvane::error& v) { e.Err = v; }
  corvane::error Finish();
};

// Text forms for the bad-call message.
std::string ArgText(const Op& v);
std::string ArgText(const Kind& v);
std::string ArgText(const Message& v);
std::string ArgText(const Severity& v);
std::string ArgText(const TrackingId& v);
std::string ArgText(const Error& v);
std::string ArgText(const corvane::error& v);
template <typename T>
std::string ArgText(const T&) {
  return "?";
}

template <typename T>
constexpr bool kAccepted =
    std::is_same_v<T, Op> || std::is_same_v<T, Kind> || std::is_same_v<T, Message> ||
    std::is_same_v<T, Severity> || std::is_same_v<T, TrackingId> || std::is_same_v<T, Error> ||
    std::is_same_v<T, corvane::error>;

corvane::error BadCall(const CallSite& where, const std::string& args_text,
                       const std::string& type_name, const std::string& value_text);

// The bad-call text of an argument E does not accept.
template <typename T>
std::string TypeNameOf(const T&) {
  if constexpr (std::is_integral_v<T>) {
    return "int";
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return "string";
  } else {
    return "unknown";
  }
}

template <typename T>
std::string ValueTextOf(const T& v) {
  if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return "?";
  }
}

}  // namespace detail

// E with a captured call site, so that a bad call names the caller's line.
template <typename... Args>
struct E {
  corvane::error result;
  explicit E(const Args&... args, const CallSite& where = CallSite::Current()) {
    static_assert(sizeof...(Args) > 0, "call to errors.E with no arguments");
    detail::Builder b;
    std::string all;
    bool first = true;
    auto text_of = [](const auto& a) {
      using T = std::decay_t<decltype(a)>;
      if constexpr (detail::kAccepted<T>) {
        return detail::ArgText(a);
      } else {
        return detail::ValueTextOf(a);
      }
    };
    // Appended in place. Prefixing a temporary (`" " + text`) made g++ 12 at
    // -O3 report a -Wrestrict overlap inside std::string's insert, a false
    // positive of that compiler (GCC bug 105651); appending never takes that
    // path.
    auto append = [&all, &first](const std::string& text) {
      if (!first) all += ' ';
      all += text;
      first = false;
    };
    (append(text_of(args)), ...);
    auto take = [&](const auto& a) {
      if (b.bad) return;
      using T = std::decay_t<decltype(a)>;
      if constexpr (std::is_same_v<T, corvane::error>) {
        if (!a) {
          b.bad = true;
          b.bad_result = detail::BadCall(where, all, "<nil>", "<nil>");
          return;
        }
      }
      if constexpr (detail::kAccepted<T>) {
        b.Set(a);
      } else {
        b.bad = true;
        b.bad_result = detail::BadCall(where, all, detail::TypeNameOf(a), detail::ValueTextOf(a));
      }
    };
    (take(args), ...);
    result = b.bad ? b.bad_result : b.Finish();
  }
  operator corvane::error() const { return result; }  // NOLINT: implicit by design
};
template <typename... Args>
E(const Args&...) -> E<Args...>;

}  // namespace errors
}  // namespace corvane

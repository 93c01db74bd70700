/*
 * Implements the shared error value and the structured record it can carry. A value points at an
 * immutable Impl holding either a record or plain text, plus a code; a null pointer is success.
 * Builder::Finish wraps a cause by moving fields between a copy of the inner record and the new
 * outer one, so that Text, which walks the chain, prints shared details once. LogError sends the
 * same chain to the logger at a level chosen from the outermost severity.
 */
#include "internal/Errors/errors.h"

#include <optional>

#include "internal/log/log.h"

namespace corvane {

struct error::Impl {
  std::optional<errors::Error> structured;
  std::string text;
  Code code = Code::kUnknown;
};

error error::Plain(std::string text) {
  error e;
  e.impl_ = std::make_shared<Impl>(Impl{std::nullopt, std::move(text)});
  return e;
}

error error::Url(std::string text) { return Plain(std::move(text)).WithCode(Code::kTransport); }

error error::FromError(errors::Error value) {
  // Read before value is moved from below; an unset Err gives kUnknown.
  const Code code = value.Err.code();
  error e;
  e.impl_ = std::make_shared<Impl>(Impl{std::move(value), "", code});
  return e;
}

error error::WithCode(Code code) const {
  // Success has no Impl to hold a code, so it stays success. Otherwise the change goes into a
  // fresh Impl, since other copies of this error may share the old one.
  if (!impl_) return *this;
  auto impl = std::make_shared<Impl>(*impl_);
  impl->code = code;
  error e;
  e.impl_ = std::move(impl);
  return e;
}

error::Code error::code() const { return impl_ ? impl_->code : Code::kUnknown; }

std::string error::Text() const {
  if (!impl_) return "";
  return impl_->structured ? impl_->structured->Text() : impl_->text;
}

const errors::Error* error::AsError() const {
  return impl_ && impl_->structured ? &*impl_->structured : nullptr;
}

std::ostream& operator<<(std::ostream& os, const error& err) {
  return os << (err ? err.Text() : "<nil>");
}

namespace errors {

std::string Kind::String() const {
  switch (value) {
    case 0:
      return "unexpected error";
    case 1:
      return "operation was cancelled";
    case 3:
      return "invalid operation or argument";
    case 4:
      return "operation timed out";
    case 5:
      return "item does not exist";
    case 6:
      return "item already exists";
    case 7:
      return "permission denied";
    case 8:
      return "resource exhausted";
    case 11:
      return "out of range";
    case 12:
      return "not yet implemented";
    case 13:
      return "internal error";
    case 16:
      return "unauthenticated request";
    case 10000:
      return "item has expired";
    case 10001:
      return "I/O error";
    default:
      return "unknown error kind";
  }
}

std::string Severity::String() const {
  switch (value) {
    case 2:
      return "error";
    case 3:
      return "warning";
    case 4:
      return "info";
    case 5:
      return "debug";
    default:
      return "unknown";
  }
}

bool Error::isZero() const { return Op.empty() && Kind.value == 0 && !Err && TrackingId.empty(); }

std::string Error::Text() const {
  std::string out;
  // Adds the separator only when something precedes it: an empty Op with kind 5 gives "item does
  // not exist <5>", with no leading colon.
  auto sep = [&out](const char* s) {
    if (!out.empty()) out += s;
  };
  out += Op;
  if (Kind.value != 0) {
    sep(": ");
    out += Kind.String() + " <" + std::to_string(Kind.value) + ">";
  }
  if (!Message.empty()) {
    sep(": ");
    out += Message;
  }
  if (!TrackingId.empty()) {
    sep(": ");
    out += "trackingid=" + TrackingId;
  }
  if (Err) {
    if (const Error* inner = Err.AsError()) {
      if (!inner->isZero()) {
        sep(":\n\t");
        out += inner->Text();
      }
    } else {
      sep(": ");
      out += Err.Text();
    }
  }
  return out;
}

std::vector<std::string> Ops(const Error& e) {
  std::vector<std::string> ops{e.Op};
  if (const Error* inner = e.Err.AsError()) {
    auto rest = Ops(*inner);
    ops.insert(ops.end(), rest.begin(), rest.end());
  }
  return ops;
}

namespace detail {

corvane::error Builder::Finish() {
  const Error* wrapped = e.Err.AsError();
  if (!wrapped) return corvane::error::FromError(std::move(e));
  Error inner = *wrapped;  // the copy; the caller's Error stays as it was
  // Taken from the wrapped value, because FromError below derives a code from the inner record's
  // own cause and would lose one set by WithCode.
  const corvane::error::Code code = e.Err.code();
  // First drop from the inner copy whatever the outer record repeats, then lift what the outer
  // lacks. With the outer kind unset and the inner kind 5, the outer becomes 5 and the inner 0, so
  // the kind prints once, at the top.
  if (inner.TrackingId == e.TrackingId) inner.TrackingId.clear();
  if (inner.Message == e.Message) inner.Message.clear();
  if (inner.Kind == e.Kind) inner.Kind = {};
  if (inner.Severity == e.Severity) inner.Severity = {};
  if (e.Kind.value == 0) {
    e.Kind = inner.Kind;
    inner.Kind = {};
  }
  if (e.Message.empty()) {
    e.Message = std::move(inner.Message);
    inner.Message.clear();
  }
  if (e.TrackingId.empty()) {
    e.TrackingId = std::move(inner.TrackingId);
    inner.TrackingId.clear();
  }
  if (e.Severity.value == 0) {
    e.Severity = inner.Severity;
    // Among set severities the lower number is the graver, and the outer record takes it: outer
    // warning 3 over inner error 2 becomes 2. An outer 2 over an inner 3 leaves both as they are.
    inner.Severity = {};
  } else if (inner.Severity.value != 0 && inner.Severity.value < e.Severity.value) {
    e.Severity = inner.Severity;
    inner.Severity = {};
  }
  // The outer FromError reads its code from e.Err, so restoring it here carries it up another
  // level.
  e.Err = corvane::error::FromError(std::move(inner)).WithCode(code);
  return corvane::error::FromError(std::move(e));
}

std::string ArgText(const Op& v) { return v.value; }
std::string ArgText(const Kind& v) { return v.String(); }
std::string ArgText(const Message& v) { return v.value; }
std::string ArgText(const Severity& v) { return v.String(); }
std::string ArgText(const TrackingId& v) { return v.value; }
std::string ArgText(const Error& v) { return v.Text(); }
std::string ArgText(const corvane::error& v) { return v ? v.Text() : "<nil>"; }

corvane::error BadCall(const CallSite& where, const std::string& args_text,
                       const std::string& type_name, const std::string& value_text) {
  log::Info("errors.E: bad call from ", std::string(where.file), ":", std::to_string(where.line),
            ": [", args_text, "]");
  return corvane::error::Plain("unknown type " + type_name + ", value " + value_text +
                               " in error call");
}

}  // namespace detail

void LogError(const corvane::error& err) {
  const Error* e = err.AsError();
  if (!e) {
    log::Error(err ? err.Text() : std::string("<nil>"));
    return;
  }
  // Stays for severity 2, for an unset one (0) and for unknown values.
  log::Level level = log::Level::kError;
  switch (e->Severity.value) {
    case 3:
      level = log::Level::kWarning;
      break;
    case 4:
      level = log::Level::kInfo;
      break;
    case 5:
      level = log::Level::kDebug;
      break;
    default:
      break;
  }
  log::Fields fields;
  fields["operations"] = Ops(*e);
  fields["kind"] = e->Kind.value;
  fields["tracking"] = e->TrackingId;
  log::WithFields(std::move(fields)).Log(level, e->Op + ": " + e->Text());
}

}  // namespace errors
}  // namespace corvane

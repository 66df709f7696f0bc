/*
 * Turns a protocol-2 request into a protocol-1 body in two passes. readEnvelopeRequest parses the
 * header members and keeps the payload as a view; prepareEnvelopeRequest then validates the header
 * and rewrites the payload's members around the chosen op. The view points into the caller's text,
 * which must therefore outlive both calls. Validation stops at the first failure and returns a
 * finished response instead of a body.
 */
#include "protocol/envelope.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/json_cursor.h"
#include "base/json_writer.h"
#include "protocol/response.h"

namespace pelo::protocol {

namespace {

constexpr size_t MAX_ID_BYTES = 256;
constexpr std::string_view HEADER_MEMBERS[] = {"v",      "requestId", "candidateId", "op",
                                               "action", "projectId", "snapshotId"};

// The limit counts bytes, not characters: 128 two-byte characters pass, 129 do not. A null pointer
// stands for an absent member and is rejected.
bool isIdentifier(const JsonValue* v) {
  return v != nullptr && v->isString() && !v->asString().empty() &&
         v->asString().size() <= MAX_ID_BYTES;
}

JsonValue envelopeFailure(const JsonValue& request, const char* code, std::string message) {
  EnvelopeError error{code, std::move(message)};
  return makeEnvelopeResponse(request, "infra-failure", false, JsonValue(), &error);
}

}  // namespace

Result<Envelope> decodeEnvelope(std::string_view body) { return decodeRecord<Envelope>(body); }

// An absent protocol passes just as 1 does.
Result<void> checkProtocol(const std::optional<uint32_t>& protocol) {
  if (protocol.has_value() && *protocol != PROTOCOL_VERSION) {
    return fail(Error{"request protocol " + std::to_string(*protocol) + ", native 1"});
  }
  return {};
}

EnvelopeRequest readEnvelopeRequest(std::string_view text) {
  EnvelopeRequest request;
  JsonObject header;
  JsonCursor c(text);
  c.peekNonWs();
  (void)c.forEachMember([&](std::string_view key) {  // the request was checked as JSON already
    if (key == "payload") {
      // Peeking first skips whitespace, so the offset is that of the value's first byte and the
      // span holds the value alone.
      size_t start = (c.peekNonWs(), c.offset());
      bool ok = c.skipValue();
      // A repeated payload overwrites the earlier span, so the last one wins, as with the header
      // members.
      request.payload = text.substr(start, c.offset() - start);
      return ok;
    }
    if (std::find(std::begin(HEADER_MEMBERS), std::end(HEADER_MEMBERS), key) !=
        std::end(HEADER_MEMBERS)) {
      JsonValue value;
      bool ok = c.parseValue(value);
      header.set(std::string(key), std::move(value));  // a later duplicate replaces an earlier one
      return ok;
    }
    return c.skipValue();
  });
  request.header = std::move(header);
  return request;
}

PreparedEnvelope prepareEnvelopeRequest(const EnvelopeRequest& request) {
  const JsonValue& header = request.header;
  // The version is tested before the other members, so a request for another version is answered
  // with version-mismatch even when its identifiers are malformed too.
  uint64_t v = header.get("v")->asUnsigned();
  if (v != ENVELOPE_VERSION) {
    return envelopeFailure(header, "version-mismatch",
                           "request v" + std::to_string(v) + ", native speaks 2");
  }
  if (!isIdentifier(header.get("requestId"))) {
    return envelopeFailure(header, "bad-request", "requestId must be a non-empty string (<=256)");
  }
  if (!isIdentifier(header.get("candidateId"))) {
    return envelopeFailure(header, "bad-request",
                           "candidateId must be a non-empty string (<=256)");
  }
  const JsonValue* op = header.get("op");
  // action counts only when op is absent; an op that is present but not a string fails without
  // falling back.
  if (op == nullptr) op = header.get("action");
  if (op == nullptr || !op->isString()) {
    return envelopeFailure(header, "bad-request", "missing op/action");
  }
  // A missing payload is treated as an empty object, while an explicit null fails the test below.
  std::string_view payload = request.payload.value_or("{}");
  JsonCursor c(payload);
  if (c.peekNonWs() != '{') {
    return envelopeFailure(header, "bad-request", "payload must be an object");
  }
  // The payload's members as spans of the text, then those the envelope
  // adds as text of their own; sorted, and each written in the writer's form
  // straight into the body. Only the body is built: no copy of a large
  // member is ever held beside it.
  struct Member {
    std::string key;
    std::string_view source;  // JSON text to rewrite
    std::string added;        // for members the envelope adds
  };
  std::vector<Member> members;
  (void)c.forEachMember([&](std::string_view key) {
    size_t start = (c.peekNonWs(), c.offset());
    if (!c.skipValue()) return false;
    members.push_back(Member{std::string(key), payload.substr(start, c.offset() - start), {}});
    return true;
  });
  auto has = [&](std::string_view key) {
    return std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
  };
  // The header only fills gaps: a payload member of the same name wins, even when it is null, and
  // a null header value adds nothing.
  for (const char* offered : {"projectId", "snapshotId"}) {
    const JsonValue* value = header.get(offered);
    if (value != nullptr && !value->isNull() && !has(offered)) {
      members.push_back(Member{offered, {}, toJson(*value)});
    }
  }
  // "op" replaces whatever the payload had.
  std::erase_if(members, [](const Member& m) { return m.key == "op"; });
  // With op "x", the payload {"b":1,"a":2} becomes {"a":2,"b":1,"op":"x"}.
  members.push_back(Member{"op", {}, toJson(*op)});
  sortKeepingLastOfEqualKeys(members, [](const Member& m) { return std::string_view(m.key); });
  std::string out;
  out.reserve(payload.size() + 256);
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(members[i].key, out);
    out += ':';
    // An empty source marks an added member without ambiguity, since the text of a JSON value has
    // at least one byte.
    if (members[i].source.empty()) {
      out += members[i].added;
    } else {
      JsonCursor value(members[i].source);
      (void)writeCanonicalJson(value, out);  // the request was checked as JSON already
    }
  }
  out += '}';
  return out;
}

}  // namespace pelo::protocol

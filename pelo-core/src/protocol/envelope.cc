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
  bool ok = c.enter();
  bool first = true;
  std::string key;
  while (ok) {
    bool has;
    ok = c.nextKey(first, has);
    if (!ok || !has) break;
    c.eat();
    ok = c.parseStringBody(key) && c.expectColon();
    if (!ok) break;
    if (key == "payload") {
      size_t start = (c.peekNonWs(), c.offset());
      ok = c.skipValue();
      request.payload = text.substr(start, c.offset() - start);
    } else if (std::find(std::begin(HEADER_MEMBERS), std::end(HEADER_MEMBERS), key) !=
               std::end(HEADER_MEMBERS)) {
      JsonValue value;
      ok = c.parseValue(value);
      header.set(key, std::move(value));  // a later duplicate replaces an earlier one
    } else {
      ok = c.skipValue();
    }
  }
  request.header = std::move(header);
  return request;
}

PreparedEnvelope prepareEnvelopeRequest(const EnvelopeRequest& request) {
  const JsonValue& header = request.header;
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
  if (op == nullptr) op = header.get("action");
  if (op == nullptr || !op->isString()) {
    return envelopeFailure(header, "bad-request", "missing op/action");
  }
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
  c.enter();
  bool first = true;
  for (;;) {
    bool has;
    if (!c.nextKey(first, has) || !has) break;
    c.eat();
    Member m;
    if (!c.parseStringBody(m.key) || !c.expectColon()) break;
    size_t start = (c.peekNonWs(), c.offset());
    if (!c.skipValue()) break;
    m.source = payload.substr(start, c.offset() - start);
    members.push_back(std::move(m));
  }
  auto has = [&](std::string_view key) {
    return std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
  };
  for (const char* offered : {"projectId", "snapshotId"}) {
    const JsonValue* value = header.get(offered);
    if (value != nullptr && !value->isNull() && !has(offered)) {
      members.push_back(Member{offered, {}, toJson(*value)});
    }
  }
  // "op" replaces whatever the payload had.
  std::erase_if(members, [](const Member& m) { return m.key == "op"; });
  members.push_back(Member{"op", {}, toJson(*op)});
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  std::string out;
  out.reserve(payload.size() + 256);
  out += '{';
  bool written = false;
  for (size_t i = 0; i < members.size(); ++i) {
    // Of equal keys only the last one in the text counts.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (written) out += ',';
    written = true;
    appendJsonString(members[i].key, out);
    out += ':';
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

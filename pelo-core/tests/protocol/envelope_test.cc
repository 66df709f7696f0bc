#include "protocol/envelope.h"

#include <gtest/gtest.h>

namespace pelo::protocol {
namespace {

// The prepared protocol-1 body is what the operation decodes: of a key the
// request repeats, only the last counts, in the header as in the payload and
// at every depth of the payload.
TEST(PrepareEnvelopeRequestTest, TheLastOfRepeatedKeysCounts) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const std::string head = "{\"v\":2,\"requestId\":\"r\",\"candidateId\":\"c\",";
  const Case cases[] = {
      {"payload member",
       head + "\"op\":\"hash\",\"payload\":{\"root\":\"a\",\"files\":[],\"root\":\"b\"}}",
       "{\"files\":[],\"op\":\"hash\",\"root\":\"b\"}"},
      {"nested member, and the payload's own op twice",
       head + "\"op\":\"grep\",\"payload\":{\"op\":\"x\",\"b\":1,\"a\":{\"z\":1,\"z\":2},\"b\":2,"
              "\"op\":\"y\"}}",
       "{\"a\":{\"z\":2},\"b\":2,\"op\":\"grep\"}"},
      {"header op", head + "\"op\":\"grep\",\"op\":\"hash\",\"payload\":{}}", "{\"op\":\"hash\"}"},
      {"offered projectId loses to the payload's",
       head + "\"op\":\"hash\",\"projectId\":\"p\",\"payload\":{\"projectId\":\"q\",\"projectId\":"
              "\"s\"}}",
       "{\"op\":\"hash\",\"projectId\":\"s\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedEnvelope prepared = prepareEnvelopeRequest(readEnvelopeRequest(c.request));
    ASSERT_TRUE(std::holds_alternative<std::string>(prepared));
    EXPECT_EQ(std::get<std::string>(prepared), c.body);
  }
}

}  // namespace
}  // namespace pelo::protocol

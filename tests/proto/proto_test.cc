// The RPC contract: wire form, registration in the descriptor pool, the
// service's shape and the helpers that accept absent messages.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <type_traits>

#include "pkg/proto/corvane/corvane.h"

namespace corvane::proto {
namespace {

namespace pb = google::protobuf;

std::string Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return "<bad>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad>";
}

TEST(ProtoTest, WireFormOmitsEmptyFields) {
  ResourceRequest req;
  EXPECT_EQ(req.SerializeAsString(), "");
  req.set_resource_name("f.bin");
  EXPECT_EQ(req.SerializeAsString(), std::string("\x12\x05"
                                                 "f.bin",
                                                 7));
  req.set_store_location("repo/sub");
  EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x08repo/sub\x12\x05"
                                                 "f.bin",
                                                 17));

  ResourceResponse resp;
  EXPECT_EQ(resp.SerializeAsString(), "");
  resp.set_filecontent(std::string("\0\1", 2));
  EXPECT_EQ(resp.SerializeAsString(), std::string("\x0a\x02\0\1", 4));
}

TEST(ProtoTest, PoolHoldsMessagesAndService) {
  RegisterCorvaneDescriptor();
  RegisterCorvaneDescriptor();  // a second call does nothing
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();

  const pb::FileDescriptor* file = pool->FindFileByName(kProtoFileName);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "qorth.corvane");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->dependency_count(), 0);

  struct Field {
    const char* message;
    int number;
    const char* name;
    pb::FieldDescriptor::Type type;
    const char* json;
  } fields[] = {
      {"qorth.corvane.ResourceRequest", 1, "store_location", pb::FieldDescriptor::TYPE_STRING,
       "storeLocation"},
      {"qorth.corvane.ResourceRequest", 2, "resource_name", pb::FieldDescriptor::TYPE_STRING,
       "resourceName"},
      {"qorth.corvane.ResourceResponse", 1, "FileContent", pb::FieldDescriptor::TYPE_BYTES,
       "FileContent"},
  };
  for (const auto& f : fields) {
    const pb::Descriptor* m = pool->FindMessageTypeByName(f.message);
    ASSERT_NE(m, nullptr) << f.message;
    const pb::FieldDescriptor* fd = m->FindFieldByNumber(f.number);
    ASSERT_NE(fd, nullptr) << f.name;
    EXPECT_EQ(fd->name(), f.name);
    EXPECT_EQ(fd->type(), f.type);
    EXPECT_EQ(fd->json_name(), f.json);
    EXPECT_FALSE(fd->has_presence()) << f.name;
  }
  EXPECT_EQ(pool->FindMessageTypeByName("qorth.corvane.ResourceRequest")->field_count(), 2);
  EXPECT_EQ(pool->FindMessageTypeByName("qorth.corvane.ResourceResponse")->field_count(), 1);

  const pb::ServiceDescriptor* service = pool->FindServiceByName("qorth.corvane.Corvane");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 1);
  const pb::MethodDescriptor* method = service->method(0);
  EXPECT_EQ("/" + service->full_name() + "/" + method->name(), kGetResourceMethod);
  EXPECT_EQ(method->input_type()->full_name(), "qorth.corvane.ResourceRequest");
  EXPECT_EQ(method->output_type()->full_name(), "qorth.corvane.ResourceResponse");
  EXPECT_TRUE(method->server_streaming());
  EXPECT_FALSE(method->client_streaming());
}

TEST(ProtoTest, HelpersAcceptAbsentMessages) {
  EXPECT_EQ(GetStoreLocation(nullptr), "");
  EXPECT_EQ(GetResourceName(nullptr), "");
  EXPECT_EQ(GetFileContent(nullptr), "");
  EXPECT_EQ(String(nullptr), "<nil>");
  Reset(nullptr);

  ResourceRequest req;
  req.set_store_location("repo");
  req.set_resource_name("f.bin");
  EXPECT_EQ(GetStoreLocation(&req), "repo");
  EXPECT_EQ(GetResourceName(&req), "f.bin");
  EXPECT_EQ(String(&req), "store_location: \"repo\" resource_name: \"f.bin\"");
  Reset(&req);
  EXPECT_EQ(req.ByteSizeLong(), 0u);

  ResourceResponse resp;
  resp.set_filecontent("abc");
  EXPECT_EQ(GetFileContent(&resp), "abc");
}

TEST(ProtoTest, DescriptorIsCompressedFileWithIndexPath) {
  const DescriptorInfo req = Descriptor<ResourceRequest>();
  const DescriptorInfo resp = Descriptor<ResourceResponse>();
  EXPECT_EQ(req.index, std::vector<int>{0});
  EXPECT_EQ(resp.index, std::vector<int>{1});
  EXPECT_EQ(req.gzipped.data(), resp.gzipped.data());  // compressed once, kept

  pb::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Gunzip(req.gzipped)));
  EXPECT_EQ(file.name(), "corvane/corvane.proto");
  EXPECT_EQ(file.package(), "qorth.corvane");
  EXPECT_EQ(file.syntax(), "proto3");
  ASSERT_EQ(file.message_type_size(), 2);
  EXPECT_EQ(file.message_type(0).name(), "ResourceRequest");
  EXPECT_EQ(file.message_type(0).field(0).json_name(), "storeLocation");
  EXPECT_EQ(file.message_type(1).name(), "ResourceResponse");
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_TRUE(file.service(0).method(0).server_streaming());
  EXPECT_FALSE(file.has_options());

  pb::FileDescriptorProto expected;
  ResourceRequest::descriptor()->file()->CopyTo(&expected);
  ResourceRequest::descriptor()->file()->CopyJsonNameTo(&expected);
  EXPECT_EQ(file.SerializeAsString(), expected.SerializeAsString());
}

TEST(ProtoTest, ServerTypesHaveTheirNames) {
  static_assert(std::is_same_v<Corvane_GetResourceServer, grpc::ServerWriter<ResourceResponse>>);
  static_assert(std::is_polymorphic_v<CorvaneServer>);
  // The generated server answers every call with "unimplemented" until a
  // subclass overrides GetResource.
  struct Server : CorvaneServer {};
  Server server;
  ResourceRequest req;
  EXPECT_EQ(server.GetResource(nullptr, &req, nullptr).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace corvane::proto

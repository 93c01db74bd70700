// Our side of the RPC contract: the registration in the descriptor pool under
// the names the header gives, the helpers that accept absent messages, and
// the compressed descriptor with its index paths. (The messages themselves are
// protoc's work from corvane.proto.)
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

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

TEST(ProtoTest, RegistrationPutsTheFileAndMethodInThePool) {
  RegisterCorvaneDescriptor();
  RegisterCorvaneDescriptor();  // a second call does nothing
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();

  const pb::FileDescriptor* file = pool->FindFileByName(kProtoFileName);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file, ResourceRequest::descriptor()->file());
  ASSERT_EQ(file->service_count(), 1);
  const pb::ServiceDescriptor* service = file->service(0);
  ASSERT_EQ(service->method_count(), 1);
  const pb::MethodDescriptor* method = service->method(0);
  EXPECT_EQ("/" + service->full_name() + "/" + method->name(), kGetResourceMethod);
  EXPECT_EQ(method->input_type(), ResourceRequest::descriptor());
  EXPECT_EQ(method->output_type(), ResourceResponse::descriptor());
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

  // The file as the pool holds it, with the JSON names of its fields.
  pb::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(Gunzip(req.gzipped)));
  EXPECT_EQ(file.name(), kProtoFileName);
  EXPECT_EQ(file.message_type(0).field(0).json_name(), "storeLocation");
  pb::FileDescriptorProto expected;
  ResourceRequest::descriptor()->file()->CopyTo(&expected);
  ResourceRequest::descriptor()->file()->CopyJsonNameTo(&expected);
  EXPECT_EQ(file.SerializeAsString(), expected.SerializeAsString());
}

}  // namespace
}  // namespace corvane::proto

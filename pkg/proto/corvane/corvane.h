// The contract of the streaming resource service (corvane/corvane.proto).
//
// The program declares and registers it but neither serves nor calls it. The
// generated message classes are final and calling a member through a null
// pointer is undefined, so the accessors here are free functions that accept
// an absent message.
//
// Linking: a program that uses only the messages does not pull the generated
// service code into its binary, and does not load libgrpc++ (the library is
// linked with --as-needed). A holder of an empty server should keep a
// pointer (std::unique_ptr<CorvaneServer>) rather than an instance, so that it
// stays that way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/corvane.grpc.pb.h"
#include "corvane/corvane.pb.h"

namespace corvane::proto {

using ResourceRequest = ::qorth::corvane::ResourceRequest;
using ResourceResponse = ::qorth::corvane::ResourceResponse;

// The server side of the service: GetResource(context, request, stream).
using CorvaneServer = ::qorth::corvane::Corvane::Service;
// The server's side of one GetResource call's stream (Write sends a response).
using Corvane_GetResourceServer = ::grpc::ServerWriter<ResourceResponse>;

inline constexpr char kProtoFileName[] = "corvane/corvane.proto";
inline constexpr char kGetResourceMethod[] = "/qorth.corvane.Corvane/GetResource";

// Makes sure the file and its two message types are in the process-wide
// generated descriptor pool. Runs once; later calls return at once.
void RegisterCorvaneDescriptor();

// Field accessors; the empty value for an absent message.
const std::string& GetStoreLocation(const ResourceRequest* request);
const std::string& GetResourceName(const ResourceRequest* request);
const std::string& GetFileContent(const ResourceResponse* response);

// The message in the text format on one line; "<nil>" for an absent message.
std::string String(const ::google::protobuf::Message* message);
// Returns the message to its empty state; nothing for an absent message.
void Reset(::google::protobuf::Message* message);

// The file's serialised FileDescriptorProto, gzip-compressed (compressed on
// first use and kept for the life of the process), and the message's index
// path within the file.
struct DescriptorInfo {
  std::string_view gzipped;
  std::vector<int> index;
};
template <typename T>
DescriptorInfo Descriptor();
template <>
DescriptorInfo Descriptor<ResourceRequest>();
template <>
DescriptorInfo Descriptor<ResourceResponse>();

}  // namespace corvane::proto

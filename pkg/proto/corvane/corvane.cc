#include "pkg/proto/corvane/corvane.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <zlib.h>

#include <mutex>

namespace corvane::proto {
namespace {

const std::string& Empty() {
  static const std::string* empty = new std::string();
  return *empty;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // 16 + 15: the gzip wrapper around a deflate stream with the largest window.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return "";
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

// The file's descriptor, with the JSON names of its fields, serialised and
// compressed once.
const std::string& CompressedFile() {
  static const std::string* gz = [] {
    RegisterCorvaneDescriptor();
    google::protobuf::FileDescriptorProto file;
    const google::protobuf::FileDescriptor* fd = ResourceRequest::descriptor()->file();
    fd->CopyTo(&file);
    fd->CopyJsonNameTo(&file);
    return new std::string(Gzip(file.SerializeAsString()));
  }();
  return *gz;
}

}  // namespace

void RegisterCorvaneDescriptor() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Asking for a message's descriptor builds the file from its serialised
    // form and adds it, with both messages and the service, to the pool.
    ResourceRequest::descriptor();
    ResourceResponse::descriptor();
  });
}

const std::string& GetStoreLocation(const ResourceRequest* request) {
  return request != nullptr ? request->store_location() : Empty();
}

const std::string& GetResourceName(const ResourceRequest* request) {
  return request != nullptr ? request->resource_name() : Empty();
}

const std::string& GetFileContent(const ResourceResponse* response) {
  return response != nullptr ? response->filecontent() : Empty();
}

std::string String(const ::google::protobuf::Message* message) {
  if (message == nullptr) return "<nil>";
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(*message, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void Reset(::google::protobuf::Message* message) {
  if (message != nullptr) message->Clear();
}

template <>
DescriptorInfo Descriptor<ResourceRequest>() {
  return {CompressedFile(), {0}};
}

template <>
DescriptorInfo Descriptor<ResourceResponse>() {
  return {CompressedFile(), {1}};
}

}  // namespace corvane::proto

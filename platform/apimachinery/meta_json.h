#pragma once

// The JSON form of the standard metadata, as Kubernetes writes it: keys in
// Kubernetes' order, empty values left out where Kubernetes leaves them out.

#include <string_view>

#include "platform/apimachinery/json_read.h"
#include "platform/apimachinery/meta.h"
#include "platform/json/writer.h"

namespace platform::apimachinery {

// A zero time is null; any other time is RFC 3339 in UTC with whole seconds.
void WriteTime(json::Writer& w, const Time& t);

// "kind" and "apiVersion", each only when set, into the object being written.
void WriteTypeMetaFields(json::Writer& w, const TypeMeta& t);
void WriteObjectMeta(json::Writer& w, const ObjectMeta& m);
void WriteListMeta(json::Writer& w, const ListMeta& m);

// The Field entries that read "kind" and "apiVersion" of an object.
Field KindField(TypeMeta& t);
Field APIVersionField(TypeMeta& t);
Status ReadObjectMeta(const JSON& v, std::string_view path, ObjectMeta& out);
Status ReadListMeta(const JSON& v, std::string_view path, ListMeta& out);

}  // namespace platform::apimachinery

#pragma once

// The JSON form of the standard metadata, as Kubernetes writes it: keys in
// Kubernetes' order, empty values left out where Kubernetes leaves them out.

#include <string_view>

#include "platform/apimachinery/meta.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace platform::apimachinery {

// A zero time is null; any other time is RFC 3339 in UTC with whole seconds.
void WriteTime(json::Writer& w, const Time& t);

// "kind" and "apiVersion", each only when set, into the object being written.
void WriteTypeMetaFields(json::Writer& w, const TypeMeta& t);
void WriteObjectMeta(json::Writer& w, const ObjectMeta& m);
void WriteListMeta(json::Writer& w, const ListMeta& m);

// Null gives the zero time; a text is read as RFC 3339 into local time.
Status ReadTime(json::Value v, const json::Path& path, Time& out);
// "kind" and "apiVersion", each when present, of the object being read.
json::ObjectReader& ReadTypeMetaFields(json::ObjectReader& r, TypeMeta& t);
Status ReadObjectMeta(json::Value v, const json::Path& path, ObjectMeta& out);
Status ReadListMeta(json::Value v, const json::Path& path, ListMeta& out);

}  // namespace platform::apimachinery

// Member tables that drive both the reader and the writer of one record.
//
// A record is described once: its failure name ("struct ObjectRef"), whether it
// refuses unknown members, whether it has a positional form, and one entry per
// member in declared order (name, presence, the struct member it fills and the
// value codec). `read_with` decodes through `decode_record` of the strict JSON
// reader; `write_with` builds the object form with every member (absent
// optional members as null). Defaults are the struct's member initialisers.
//
// Codecs pair a value reader of json_reader.hpp with the matching JSON value:
//   Text, I32, I64, U16, U64, F64, Bool, Any (any JSON value, null included),
//   Nullable<C> (null gives none), NanIfNull (a number, null gives NaN),
//   List<C>, Map<C> (keyed map, later repeats win), ByteSet (integers 0..255,
//   kept as an ascending set), Enum<E, Words> and Rec<T, read, write>.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme::codec {

struct Text {
  using type = std::string;
  static Result<type> read(JsonRef v) { return read_text(v); }
  static JsonValue write(const type& s) { return JsonValue(s); }
};
struct I32 {
  using type = std::int32_t;
  static Result<type> read(JsonRef v) { return read_i32(v); }
  static JsonValue write(type n) { return JsonValue(n); }
};
struct I64 {
  using type = std::int64_t;
  static Result<type> read(JsonRef v) { return read_i64(v); }
  static JsonValue write(type n) { return JsonValue(n); }
};
struct U16 {
  using type = std::uint16_t;
  static Result<type> read(JsonRef v) { return read_u16(v); }
  static JsonValue write(type n) { return JsonValue(n); }
};
struct U64 {
  using type = std::uint64_t;
  static Result<type> read(JsonRef v) { return read_u64(v); }
  static JsonValue write(type n) { return JsonValue(n); }
};
// A non-finite float is written as null.
struct F64 {
  using type = double;
  static Result<type> read(JsonRef v) { return read_f64(v); }
  static JsonValue write(type d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(); }
};
struct Bool {
  using type = bool;
  static Result<type> read(JsonRef v) { return read_bool(v); }
  static JsonValue write(type b) { return JsonValue(b); }
};
struct Any {
  using type = JsonValue;
  static Result<type> read(JsonRef v) { return to_json_value(v); }
  static JsonValue write(const type& v) { return v; }
};
// Any value, kept as a reference into the parsed document (not copied).
struct Ref {
  using type = JsonRef;
  static Result<type> read(JsonRef v) { return v; }
  static JsonValue write(const type& v) { return to_json_value(v); }
};
// A number whose null (or absence, through the struct's NaN default) means unknown.
struct NanIfNull {
  using type = double;
  static Result<type> read(JsonRef v) {
    if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
    return read_f64(v);
  }
  static JsonValue write(type d) { return F64::write(d); }
};

template <class C>
struct Nullable {
  using type = std::optional<typename C::type>;
  static Result<type> read(JsonRef v) {
    if (v.is_null()) return type{};
    auto r = C::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return type{std::move(*r)};
  }
  static JsonValue write(const type& o) { return o ? C::write(*o) : JsonValue(); }
};

template <class C>
struct List {
  using type = std::vector<typename C::type>;
  static Result<type> read(JsonRef v) { return read_list(v, [](JsonRef e) { return C::read(e); }); }
  static JsonValue write(const type& list) {
    JsonValue out = JsonValue::array();
    for (const auto& e : list) out.push_back(C::write(e));
    return out;
  }
};

template <class C>
struct Map {
  using type = std::map<std::string, typename C::type>;
  static Result<type> read(JsonRef v) { return read_map(v, [](JsonRef e) { return C::read(e); }); }
  static JsonValue write(const type& map) {
    JsonValue out = JsonValue::object();
    for (const auto& [k, e] : map) out[k] = C::write(e);
    return out;
  }
};

// A list of integers 0..255 held as an ascending set (repeats collapse).
struct ByteSet {
  using type = std::set<std::uint8_t>;
  static Result<type> read(JsonRef v) {
    auto list = read_list(v, [](JsonRef e) -> Result<std::uint8_t> {
      auto n = read_u64(e);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n > 255) return std::unexpected(invalid_value(e, "u8"));
      return static_cast<std::uint8_t>(*n);
    });
    if (!list) return std::unexpected(std::move(list.error()));
    return type(list->begin(), list->end());
  }
  static JsonValue write(const type& set) {
    JsonValue out = JsonValue::array();
    for (auto b : set) out.push_back(static_cast<std::uint64_t>(b));
    return out;
  }
};

// An enumeration read by its words (position = variant number) and written as its word.
template <class E, const auto& Words>
struct Enum {
  using type = E;
  static Result<type> read(JsonRef v) {
    auto r = read_enum(v, Words);
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<E>(*r);
  }
  static JsonValue write(type e) { return JsonValue(Words[static_cast<std::size_t>(e)]); }
};

// A nested record with its own public reader and writer.
template <class T, Result<T> (*ReadFn)(JsonRef), JsonValue (*WriteFn)(const T&)>
struct Rec {
  using type = T;
  static Result<type> read(JsonRef v) { return ReadFn(v); }
  static JsonValue write(const type& r) { return WriteFn(r); }
};

// ---- member tables -------------------------------------------------------

template <class T, class C>
struct Field {
  using codec = C;
  std::string_view name;
  typename C::type T::*member;
  Presence presence;
};

template <class C, class T>
constexpr Field<T, C> field(std::string_view name, typename C::type T::*member,
                            Presence presence = Presence::kRequired) {
  return Field<T, C>{name, member, presence};
}

struct TableOptions {
  bool strict = false;       // refuse members outside the table
  bool object_only = false;  // no positional-array form
};

// The short names the record tables use: a request's table options, and the
// two presences other than required.
inline constexpr TableOptions kRequest{};
inline constexpr Presence kOptional = Presence::kNullable;
inline constexpr Presence kDefault = Presence::kDefaulted;

template <class T, class... Fs>
struct Table {
  std::string_view expecting;
  TableOptions options;
  std::tuple<Fs...> fields;
  std::array<FieldSpec, sizeof...(Fs)> specs;
};

template <class T, class... Fs>
constexpr Table<T, Fs...> table(std::string_view expecting, TableOptions options, Fs... fields) {
  return Table<T, Fs...>{expecting, options, std::tuple<Fs...>{fields...},
                         std::array<FieldSpec, sizeof...(Fs)>{FieldSpec{fields.name, fields.presence}...}};
}

template <class T, class... Fs>
RecordShape shape_of(const Table<T, Fs...>& t) {
  RecordShape shape;
  shape.expecting = t.expecting;
  shape.fields = t.specs;
  shape.strict = t.options.strict;
  shape.object_only = t.options.object_only;
  return shape;
}

namespace table_visit {
template <class Tuple, class F, std::size_t... I>
Status visit_at(const Tuple& tup, std::size_t idx, F&& f, std::index_sequence<I...>) {
  Status st;
  (void)((idx == I ? (st = f(std::get<I>(tup)), true) : false) || ...);
  return st;
}
}  // namespace table_visit

// Decodes `v` into `out` (which holds the defaults) by the table; in the array
// form the first `skip_elements` elements (a request's operation name) are
// passed over.
template <class T, class... Fs>
Status read_into(const Table<T, Fs...>& t, JsonRef v, T& out, std::size_t skip_elements = 0) {
  return decode_record(
      v, shape_of(t),
      [&](std::size_t idx, JsonRef x) -> Status {
        return table_visit::visit_at(
            t.fields, idx,
            [&](const auto& f) -> Status {
              using C = typename std::remove_cvref_t<decltype(f)>::codec;
              return assign(out.*(f.member), C::read(x));
            },
            std::index_sequence_for<Fs...>{});
      },
      skip_elements);
}

template <class T, class... Fs>
Result<T> read_with(const Table<T, Fs...>& t, JsonRef v, std::size_t skip_elements = 0) {
  T out{};
  if (auto st = read_into(t, v, out, skip_elements); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Adds every member of `r` to the object `obj`.
template <class T, class... Fs>
void write_into(const Table<T, Fs...>& t, const T& r, JsonValue& obj) {
  std::apply(
      [&](const auto&... f) {
        ((obj[f.name] = std::remove_cvref_t<decltype(f)>::codec::write(r.*(f.member))), ...);
      },
      t.fields);
}

template <class T, class... Fs>
JsonValue write_with(const Table<T, Fs...>& t, const T& r) {
  JsonValue obj = JsonValue::object();
  write_into(t, r, obj);
  return obj;
}

// The object form of a request: its members and `operation`.
template <class T, class... Fs>
JsonValue write_request_with(const Table<T, Fs...>& t, const T& r) {
  JsonValue obj = write_with(t, r);
  obj["operation"] = JsonValue(T::kOperation);
  return obj;
}

}  // namespace cme::codec

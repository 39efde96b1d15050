// Parameters declared once, and the one argument binder that reads them.
//
// A parameter is a name bound to the field of an options struct it fills:
// `opt("threshold", &DiffOptions::threshold)`. The field's type picks the
// converter (Converter<T>), the struct's initialiser is the default, and the
// core's own validation, run by the facade before any pixel work, is the
// range rule. `lift` places a table of one struct's parameters inside a
// bigger struct. A Callable holds one table: `bind` matches positional and
// keyword arguments, converts them in declaration order into a typed Args
// value and produces every binding and conversion message; `signature`
// renders the text signature from the same table. Converted values own or
// borrow their data so that the pixel work, run without the interpreter
// lock, touches no Python object.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "compare/compare.hpp"
#include "compat.hpp"

namespace vexmire::py {

// ---- converters ----------------------------------------------------------------
//
// load(name, obj, out) converts or sets the exception (messages name the
// parameter); repr(value) writes a default into a text signature.

template <class T>
struct Converter;

template <>
struct Converter<double> {  // float, or anything Python converts to one
  static bool load(const char* name, PyObject* obj, double& out);
  static std::string repr(double v);
};
template <>
struct Converter<bool> {  // exactly True or False, or a numpy boolean
  static bool load(const char* name, PyObject* obj, bool& out);
  static std::string repr(bool v) { return v ? "True" : "False"; }
};
template <>
struct Converter<std::uint64_t> {  // through the index protocol
  static bool load(const char* name, PyObject* obj, std::uint64_t& out);
  static std::string repr(std::uint64_t v) { return std::to_string(v); }
};
template <>
struct Converter<Rgb> {  // tuple of three ints 0..255
  static bool load(const char* name, PyObject* obj, Rgb& out);
  static std::string repr(const Rgb&) { return "..."; }
};
template <>
struct Converter<std::span<const std::uint8_t>> {  // bytes, read in place
  static bool load(const char* name, PyObject* obj, std::span<const std::uint8_t>& out);
  static std::string repr(std::span<const std::uint8_t>) { return "..."; }
};
template <>
struct Converter<std::vector<PngPair>> {  // sequence of 2-tuples of byte sequences, copied
  static bool load(const char* name, PyObject* obj, std::vector<PngPair>& out);
  static std::string repr(const std::vector<PngPair>&) { return "..."; }
};
template <>
struct Converter<const RowAlignment*> {  // a RowAlignment instance, borrowed
  static bool load(const char* name, PyObject* obj, const RowAlignment*& out);
  static std::string repr(const RowAlignment*) { return "None"; }
};
template <class T>
struct Converter<std::optional<T>> {  // T or None
  static bool load(const char* name, PyObject* obj, std::optional<T>& out) {
    if (obj == Py_None) return true;
    return Converter<T>::load(name, obj, out.emplace());
  }
  static std::string repr(const std::optional<T>& v) { return v ? Converter<T>::repr(*v) : "None"; }
};

// TypeError "argument '{name}': '{type}' object cannot be converted to
// '{target}'"; returns false.
bool type_test_failure(const char* name, PyObject* obj, const char* target);

// ---- parameters ------------------------------------------------------------------

template <class Root, class T>
struct Param {
  using root_type = Root;
  using value_type = T;
  const char* name;
  T Root::*field;
  bool required;
  T& ref(Root& root) const { return root.*field; }
};

template <class Root, class T>
constexpr Param<Root, T> opt(const char* name, T Root::*field) {
  return {name, field, false};
}
template <class Root, class T>
constexpr Param<Root, T> req(const char* name, T Root::*field) {
  return {name, field, true};
}

// A parameter of the struct in field `outer` of Outer.
template <class Outer, class Inner, class P>
struct Lifted {
  using root_type = Outer;
  using value_type = typename P::value_type;
  const char* name;
  Inner Outer::*outer;
  P inner;
  bool required;
  value_type& ref(Outer& root) const { return inner.ref(root.*outer); }
};

template <class Outer, class Inner, class... P>
constexpr auto lift(Inner Outer::*outer, const std::tuple<P...>& params) {
  return std::apply(
      [&](const P&... p) {
        return std::tuple{Lifted<Outer, Inner, P>{p.name, outer, p, p.required}...};
      },
      params);
}

// ---- callables -------------------------------------------------------------------

// The type-free half of a callable: its names, matched at call time.
struct CallableNames {
  const char* display;  // as messages name it: "Comparison.diff_count()"
  std::span<const char* const> names;
  std::span<const bool> required;
  std::span<PyObject*> interned;  // filled at import
};

// Registers a callable's names for interning at import.
void register_names(CallableNames* names);
// Interns the names of every registered callable; called once at import.
bool intern_registered_names();
// Drops the interned names of a finalised interpreter (they died with it).
void forget_interned_names();

// Binds positional and keyword arguments to parameters: bound[i] is the
// object given for parameter i (borrowed) or null. False with TypeError set.
bool match_arguments(const CallableNames& names, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> bound);

// Runs a conversion, turning std::bad_alloc and std::length_error (a
// sequence claiming an impossible length) into MemoryError.
bool guard_memory(bool (*convert)(void*), void* context);

template <class Args, class... P>
class Callable {
 public:
  static constexpr std::size_t arity = sizeof...(P);

  Callable(const char* display, std::tuple<P...> params)
      : params_(std::move(params)),
        names_{std::apply([](const P&... p) { return std::array<const char*, arity>{p.name...}; },
                          params_)},
        required_{std::apply([](const P&... p) { return std::array<bool, arity>{p.required...}; },
                             params_)},
        info_{display, names_, required_, interned_} {
    register_names(&info_);
  }
  Callable(const Callable&) = delete;

  // The converted arguments, or nullopt with an exception set.
  std::optional<Args> bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    std::array<PyObject*, arity> bound{};
    if (!match_arguments(info_, args, nargs, kwnames, bound)) return std::nullopt;
    struct Context {
      const Callable* self;
      const std::array<PyObject*, arity>* bound;
      std::optional<Args> out;
    } context{this, &bound, std::nullopt};
    const bool done = guard_memory(
        [](void* raw) {
          auto& c = *static_cast<Context*>(raw);
          Args& out = c.out.emplace();
          return std::apply(
              [&](const P&... p) {
                std::size_t i = 0;
                return (load_one(p, (*c.bound)[i++], out) && ...);
              },
              c.self->params_);
        },
        &context);
    if (!done) return std::nullopt;
    return std::move(context.out);
  }

  // "(a, b=1)", with "$self, " first for a method.
  std::string signature(bool method) const {
    Args defaults{};
    std::string out = method ? "($self" : "(";
    std::apply([&](const P&... p) { (render(p, defaults, out), ...); }, params_);
    return out + ")";
  }

 private:
  template <class Param>
  static void render(const Param& p, Args& defaults, std::string& out) {
    if (out.size() > 1) out += ", ";
    out += p.name;
    if (p.required) return;
    out += '=';
    out += Converter<typename Param::value_type>::repr(p.ref(defaults));
  }

  template <class Param>
  static bool load_one(const Param& p, PyObject* obj, Args& out) {
    return obj == nullptr || Converter<typename Param::value_type>::load(p.name, obj, p.ref(out));
  }

  std::tuple<P...> params_;
  std::array<const char*, arity> names_;
  std::array<bool, arity> required_;
  mutable std::array<PyObject*, arity> interned_{};  // written once, at import
  CallableNames info_;
};

// A callable over the parameter tables `parts`, concatenated.
template <class Args, class... Tables>
auto callable(const char* display, Tables... parts) {
  auto params = std::tuple_cat(parts...);
  return std::apply(
      [&](auto... p) { return Callable<Args, decltype(p)...>(display, std::tuple{p...}); }, params);
}

}  // namespace vexmire::py

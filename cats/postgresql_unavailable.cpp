// The PostgreSQL engine of a build without libpq (the Windows build): every
// connection is refused with a message that says so, so that a Director
// configured for a PostgreSQL catalog fails at its catalog check instead of
// running without one.
#ifdef _WIN32
#include <memory>
#include <string>

#include "cats/cats_private.h"

namespace {

constexpr const char* kRefusal =
    "This build has no PostgreSQL catalog (the Windows programs keep their catalog in SQLite); "
    "remove DB Address and DB Socket from the Catalog resource or run the Director on Linux.";

class UnavailableEngine : public Engine {
 public:
  Dialect dialect() const override { return Dialect::PostgreSQL; }
  bool connect(const ConnParams&, std::string& err) override { return refuse(err); }
  bool exec(const char*, const Param*, int, const HeaderFn*, const RowFn*, int64_t*,
            std::string& err) override {
    return refuse(err);
  }
  bool exec_text(const char*, const HeaderFn*, const RowFn*, std::string& err) override {
    return refuse(err);
  }
  void escape(char* snew, const char*, int) override { *snew = '\0'; }
  bool insert_file(FileRow&, bool, std::string& err) override { return refuse(err); }
  bool set_buffered_digest(FileId_t, const char*, int) override { return false; }
  bool flush_files(std::string& err) override { return refuse(err); }
  bool has_buffered_files() const override { return false; }
  void discard_files() override {}
  bool connection_ok() const override { return false; }

 private:
  static bool refuse(std::string& err) {
    err = kRefusal;
    return false;
  }
};

}  // namespace

std::unique_ptr<Engine> make_postgresql_engine() { return std::make_unique<UnavailableEngine>(); }
#endif

// The trust step: the certificate check, certutil against real NSS
// databases, and its failures.
#include <gtest/gtest.h>

#include "common/error.h"
#include "launcher/core/texts.h"
#include "launcher/core/trust.h"
#include "support.h"

namespace launcher::testing {
namespace {

// Stands in for certutil: the first line names the interpreter and the execute bit lets the
// launcher run the file like the real tool.
void install_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// Runs the whole path twice, once with no database and once with the older directory in place.
// config.nss_db is not set here, so the launcher's own choice of database is under test.
TEST(Trust, UntrustedThenTrustedWithTheRealService) {
  for (const bool legacy_db : {false, true}) {
    SCOPED_TRACE(legacy_db ? "existing ~/.pki/nssdb" : "no database yet");
    Sandbox box;
    box.install_real_service();
    // An empty directory is enough to select the older location; it has to exist before the
    // launcher makes its choice.
    if (legacy_db) fs::create_directories(box.home / ".pki/nssdb");
    const fs::path db = box.home / (legacy_db ? ".pki/nssdb" : ".local/share/pki/nssdb");
    Config config = box.config();
    // The wrapper passes state() as --state-dir, so the certificate lies there and not under
    // box.support, where UntrustedFake puts its copy.
    config.certificate = box.state() / "tls/local.cer";
    auto assistant = box.start(config);
    poll_until_https_reported(box, *assistant);
    ASSERT_EQ(box.view->status, text::kHttpsUntrusted);
    EXPECT_TRUE(box.view->buttons[Button::safari].enabled);

    assistant->enable_safari();
    // The status changes inside enable_safari itself, before the loop runs. The result arrives
    // later as a posted task, so waiting for the status to leave kTrusting is enough.
    EXPECT_EQ(box.view->status, text::kTrusting);
    EXPECT_FALSE(box.view->buttons[Button::safari].enabled);
    ASSERT_TRUE(box.loop->run_until([&] { return box.view->status != text::kTrusting; }));
    EXPECT_EQ(box.view->status, text::kHttpsReady);
    EXPECT_EQ(box.view->buttons[Button::safari].title, text::kSafariEnabled);
    EXPECT_FALSE(box.view->buttons[Button::safari].enabled);
    EXPECT_EQ(nss_trust_of(db, "Quelor Studio Local"), "P,,");
    if (!legacy_db) {
      // A database directory the launcher creates must be 0700, with no access for group or
      // others.
      EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_all);
      EXPECT_FALSE(fs::exists(box.home / ".pki"));
    }

    // Reply::later means the service is still ending. The loop has to run until the view is
    // closed, or the Sandbox would be removed under a live process.
    EXPECT_EQ(assistant->should_terminate(), Assistant::Reply::later);
    ASSERT_TRUE(box.loop->run_until([&] { return box.view->closes == 1; }));
  }
}

// A sandbox whose fake serves the pair untrusted, with local.cer in place.
struct UntrustedFake {
  Sandbox box;
  Config config;
  std::shared_ptr<Assistant> assistant;
  explicit UntrustedFake(const std::function<void(Config&, Sandbox&)>& adjust) {
    box.make_pair();
    box.install_fake({{"cert", (box.pair_dir() / "cert.pem").string()},
                      {"key", (box.pair_dir() / "key.pem").string()}});
    fs::create_directories(box.support / "tls");
    fs::copy_file(box.pair_dir() / "local.cer", box.support / "tls/local.cer");
    config = box.config();
    config.nss_db = box.root / "nssdb";
    adjust(config, box);
    assistant = box.start(config);
    poll_until_https_reported(box, *assistant);
  }
  ~UntrustedFake() {
    // Runs before the members are destroyed, so the service has ended when box removes its
    // directory. After a test that quit by itself, closes is already 1 and the wait returns at
    // once.
    if (assistant->should_terminate() == Assistant::Reply::later) {
      box.loop->run_until([&] { return box.view->closes == 1; });
    }
  }
};

TEST(Trust, FailuresLeaveTheButtonToTryAgain) {
  struct Case {
    const char* name;
    std::function<void(Config&, Sandbox&)> adjust;
    // Left null where the wording is certutil's own; the loop below then only looks for the tool's
    // name and checks the trust flags.
    std::function<std::string(const Config&)> message;  // after the line break
  };
  const Case cases[] = {
      {"database with a password",
       [](Config& c, Sandbox& b) {
         fs::create_directories(c.nss_db);
         write_file(b.root / "pw", "secret\n");
         // The launcher has no password to give, so adding the certificate to this database fails.
         shell("certutil -N -d 'sql:" + c.nss_db.string() + "' -f '" + (b.root / "pw").string() + "'");
       },
       nullptr},
      {"tool exits 1 silently",
       [](Config& c, Sandbox& b) {
         c.certutil = b.root / "certutil";
         install_script(c.certutil, "exit 1\n");
       },
       [](const Config&) { return std::string(); }},
      {"tool says why, with blanks around it",
       [](Config& c, Sandbox& b) {
         c.certutil = b.root / "certutil";
         // The blanks and line breaks around the text must be trimmed: "\n  certutil: bad
         // database\n\n" is shown as "certutil: bad database".
         install_script(c.certutil, "printf '\\n  certutil: bad database\\n\\n' >&2\nexit 3\n");
       },
       [](const Config&) { return std::string("certutil: bad database"); }},
      {"tool missing", [](Config& c, Sandbox& b) { c.certutil = b.root / "missing/certutil"; },
       [](const Config& c) { return c.certutil.string() + ": No such file or directory"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox per case, so a database or script from one cannot affect the next.
    UntrustedFake fake(c.adjust);
    auto& box = fake.box;
    ASSERT_EQ(box.view->status, text::kHttpsUntrusted);
    fake.assistant->enable_safari();
    ASSERT_TRUE(box.loop->run_until([&] { return box.view->status != text::kTrusting; }));
    const std::string prefix = s(text::kTrustFailed) + "\n";
    // Has to be an ASSERT: on a status shorter than the prefix, the substr below would throw.
    ASSERT_EQ(box.view->status.substr(0, prefix.size()), prefix);
    const std::string message = box.view->status.substr(prefix.size());
    if (c.message) {
      EXPECT_EQ(message, c.message(fake.config));
    } else {
      EXPECT_NE(message.find("certutil"), std::string::npos) << message;
      // certutil may leave the entry behind, but never trusted.
      EXPECT_NE(nss_trust_of(fake.config.nss_db, "Quelor Studio Local"), "P,,");
    }
    EXPECT_TRUE(box.view->buttons[Button::safari].enabled);
    EXPECT_EQ(box.view->buttons[Button::safari].title, text::kEnableSafari);
  }
}

// The service goes on presenting the first pair while the file on disk now comes from a second
// one. The comparison must fail before anything is run or created, which the absent marker file
// and the absent database directory show.
TEST(Trust, ReplacedCertificateRunsNoCommand) {
  UntrustedFake fake([](Config& c, Sandbox& b) {
    c.certutil = b.root / "certutil";
    install_script(c.certutil, "touch '" + (b.root / "ran").string() + "'\n");
  });
  auto& box = fake.box;
  Sandbox other;
  other.make_pair();
  fs::copy_file(other.pair_dir() / "local.cer", box.support / "tls/local.cer",
                fs::copy_options::overwrite_existing);
  fake.assistant->enable_safari();
  ASSERT_TRUE(box.loop->run_until([&] { return box.view->status != text::kTrusting; }));
  EXPECT_EQ(box.view->status, s(text::kTrustFailed) + "\n" + s(text::kCertificateMismatch));
  EXPECT_FALSE(fs::exists(box.root / "ran"));
  EXPECT_FALSE(fs::exists(fake.config.nss_db));
  EXPECT_TRUE(box.view->buttons[Button::safari].enabled);
}

TEST(Trust, ResultAfterQuitChangesNothing) {
  UntrustedFake fake([](Config& c, Sandbox& b) {
    c.certutil = b.root / "certutil";
    // The trust step may run the tool twice (create the database, then add): a
    // run after the release touches nothing, so none can write into the sandbox
    // while it is being removed.
    const std::string release = (b.root / "release").string();
    install_script(c.certutil, "[ -e '" + release + "' ] && exit 0\ntouch '" + (b.root / "started").string() +
                                   "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.02; done\n");
  });
  auto& box = fake.box;
  fake.assistant->enable_safari();
  // Quitting only after the script has started makes sure the trust step is really in progress;
  // the script then blocks until release exists.
  wait_file(box.root / "started");
  EXPECT_EQ(fake.assistant->should_terminate(), Assistant::Reply::later);
  write_file(box.root / "release", "");
  ASSERT_TRUE(box.loop->run_until([&] { return box.view->closes == 1; }));
  // The trust result may come after the service's end; either way:
  box.loop->run_until([&] { return true; });
  EXPECT_EQ(box.view->status, text::kClosing);
  EXPECT_TRUE(box.https_probes().empty());
}

TEST(Trust, SafariWithoutACertificatePathDoesNothing) {
  Sandbox box;
  Config config = box.config();
  // did_finish_launching is not called, so no service starts and the test needs neither an install
  // nor a wait for closing.
  auto assistant = Assistant::create(config, box.view, box.loop);
  assistant->enable_safari();
  EXPECT_TRUE(box.view->statuses.empty());
  EXPECT_FALSE(assistant->certificate_url());
}

TEST(Trust, CertificateCheck) {
  Sandbox box;
  box.make_pair();
  const fs::path cer = box.pair_dir() / "local.cer";
  const std::string presented = read_file(cer);
  EXPECT_EQ(verified_certificate(cer, presented), presented);

  const std::string mismatch = s(text::kCertificateMismatch);
  const fs::path ca_pem = box.root / "ca.pem";
  shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -subj /CN=x "
        "-addext basicConstraints=critical,CA:TRUE -addext subjectAltName=IP:127.0.0.1 -days 2 -out '" +
        ca_pem.string() + "' 2>/dev/null");
  shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -subj /CN=x "
        "-addext subjectAltName=DNS:localhost -days 2 -outform DER -out '" + (box.root / "dns.cer").string() +
        "' 2>/dev/null");
  shell("openssl x509 -in '" + ca_pem.string() + "' -outform DER -out '" + (box.root / "ca.cer").string() + "'");
  struct Case {
    const char* name;
    std::string file_bytes;
    std::string presented;
    std::string error;
  };
  const std::string ca = read_file(box.root / "ca.cer");
  const std::string dns = read_file(box.root / "dns.cer");
  // Apart from the first case, file and presented bytes are equal, so the refusal has to come from
  // the content and not from the comparison. The last one has 70000 bytes, above the 65536 limit.
  const Case cases[] = {
      {"another certificate presented", presented, dns, mismatch},
      {"a byte after the certificate", presented + "x", presented + "x", mismatch},
      {"PEM, not DER", read_file(box.pair_dir() / "cert.pem"), read_file(box.pair_dir() / "cert.pem"), mismatch},
      {"an authority", ca, ca, mismatch},
      {"no IP 127.0.0.1", dns, dns, mismatch},
      {"empty", "", "", mismatch},
      {"larger than 64 KiB", std::string(70000, 'x'), std::string(70000, 'x'), mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(box.root / "check.cer", c.file_bytes);
    try {
      verified_certificate(box.root / "check.cer", c.presented);
      ADD_FAILURE() << "accepted";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.joined(), c.error);
    }
  }
  try {
    // A file that cannot be read reports its path and the system's reason instead of the mismatch
    // text.
    verified_certificate(box.root / "absent.cer", presented);
    ADD_FAILURE() << "accepted";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), (box.root / "absent.cer").string() + ": No such file or directory");
  }
}

}  // namespace
}  // namespace launcher::testing

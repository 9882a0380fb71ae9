#include "agent/wizard.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace tarvik {
namespace {

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

struct wizardRun {
  config cfg;
  std::string prompts;
};

// Runs the questions with `input` as standard input, already at its end after
// it, and collects what they wrote.
wizardRun runWizard(config cfg, const std::string& input) {
  int in[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  int out = ::memfd_create("prompts", 0);
  lineReader reader{.fd = in[0]};
  wizard(cfg, reader, out);
  ::close(in[0]);
  wizardRun run{cfg, std::string(static_cast<size_t>(::lseek(out, 0, SEEK_END)), '\0')};
  ::pread(out, run.prompts.data(), run.prompts.size(), 0);
  ::close(out);
  return run;
}

const std::string kCoordinatorQ = "Coordinator URL (e.g. http://1.2.3.4:7777): ";
const std::string kJoinQ = "Join key: ";
const std::string kSubnetQ = "Advertise a subnet for this site? (blank = just this host): ";
const std::string kProfileQ = "Optimise for [speed/resilience/both]: ";

TEST(Wizard, EndOfInputAsksEverythingAndTakesDefaults) {
  wizardRun r = runWizard(config{}, "");
  EXPECT_EQ(r.prompts,
            kCoordinatorQ + kJoinQ + "Name [" + hostName() + "]: " + kSubnetQ + kProfileQ);
  EXPECT_EQ(r.cfg.Coordinator, "");
  EXPECT_EQ(r.cfg.JoinKey, "");
  EXPECT_EQ(r.cfg.Name, hostName());
  EXPECT_TRUE(r.cfg.Routes.empty());
  EXPECT_EQ(r.cfg.Profile, "both");
}

TEST(Wizard, OnlyTheSubnetIsAskedWhenEverythingElseIsGiven) {
  config cfg;
  cfg.Coordinator = "http://c:7777";
  cfg.JoinKey = "jk";
  cfg.Name = "n1";
  cfg.Profile = "fast";
  wizardRun r = runWizard(cfg, "");
  EXPECT_EQ(r.prompts, kSubnetQ);
  EXPECT_EQ(r.cfg.Name, "n1");
  EXPECT_EQ(r.cfg.Profile, "fast");
  EXPECT_TRUE(r.cfg.Routes.empty());

  // A subnet from the command line is kept as given, blanks and all.
  cfg.Routes = {" 10.0.0.0/8 "};
  r = runWizard(cfg, "ignored\n");
  EXPECT_EQ(r.prompts, "");
  EXPECT_EQ(r.cfg.Routes, std::vector<std::string>{" 10.0.0.0/8 "});
}

TEST(Wizard, AnswersAreTrimmedLinesTakenInTurn) {
  // All lines arrive before the first question; each question takes one.
  wizardRun r = runWizard(config{},
                          "http://10.0.0.1:7777\r\n"
                          "  s3cret\t\n"
                          "\xC2\xA0office gw\xE3\x80\x80\n"
                          " \t \n"
                          "resilience");  // the last line without a line feed
  EXPECT_EQ(r.cfg.Coordinator, "http://10.0.0.1:7777");
  EXPECT_EQ(r.cfg.JoinKey, "s3cret");
  EXPECT_EQ(r.cfg.Name, "office gw");
  EXPECT_TRUE(r.cfg.Routes.empty()) << "a blank answer advertises nothing";
  EXPECT_EQ(r.cfg.Profile, "resilience");

  config named;
  named.Coordinator = "u";
  named.JoinKey = "k";
  r = runWizard(named, "\n10.1.0.0/24");
  EXPECT_EQ(r.cfg.Name, hostName()) << "a blank name takes the host name";
  EXPECT_EQ(r.cfg.Routes, std::vector<std::string>{"10.1.0.0/24"});
  EXPECT_EQ(r.cfg.Profile, "both");
}

TEST(Wizard, LongLinesAreReadWhole) {
  std::string longName(10000, 'n');
  config cfg;
  cfg.Coordinator = "u";
  cfg.JoinKey = "k";
  wizardRun r = runWizard(cfg, longName + "\n10.2.0.0/16\n");
  EXPECT_EQ(r.cfg.Name, longName);
  EXPECT_EQ(r.cfg.Routes, std::vector<std::string>{"10.2.0.0/16"});
}

}  // namespace
}  // namespace tarvik

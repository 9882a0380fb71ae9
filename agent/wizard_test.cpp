/*
 * Plays whole runs of the questions without a terminal: starting settings and typed text go in,
 * and the completed settings come back with the prompts that were written. One helper carries
 * every run, with a pipe as the input and a memory file as the output. Two tests compare the
 * joined prompts, which pins down both which questions appear and their order; the others look at
 * how answers are split, trimmed and replaced by defaults.
 */
#include "agent/wizard.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace tarvik {
namespace {

std::string hostName() {
  // Zeroed and offered one byte short, so the text stays terminated even if the host name is cut.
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
  // Written before anything reads, so the input must fit in the pipe's buffer or this call blocks
  // for good.
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  int out = ::memfd_create("prompts", 0);
  lineReader reader{.fd = in[0]};
  wizard(cfg, reader, out);
  ::close(in[0]);
  // The offset at the end is the size of the prompts; pread then starts at 0 whatever the offset.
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
  EXPECT_EQ(r.cfg.coordinator, "");
  EXPECT_EQ(r.cfg.joinKey, "");
  EXPECT_EQ(r.cfg.name, hostName());
  EXPECT_TRUE(r.cfg.routes.empty());
  EXPECT_EQ(r.cfg.profile, "both");
}

TEST(Wizard, OnlyTheSubnetIsAskedWhenEverythingElseIsGiven) {
  config cfg;
  cfg.coordinator = "http://c:7777";
  cfg.joinKey = "jk";
  cfg.name = "n1";
  // Not one of the offered choices: a given profile is kept unchecked.
  cfg.profile = "fast";
  wizardRun r = runWizard(cfg, "");
  EXPECT_EQ(r.prompts, kSubnetQ);
  EXPECT_EQ(r.cfg.name, "n1");
  EXPECT_EQ(r.cfg.profile, "fast");
  EXPECT_TRUE(r.cfg.routes.empty());

  // A subnet from the command line is kept as given, blanks and all.
  cfg.routes = {" 10.0.0.0/8 "};
  r = runWizard(cfg, "ignored\n");
  EXPECT_EQ(r.prompts, "");
  EXPECT_EQ(r.cfg.routes, std::vector<std::string>{" 10.0.0.0/8 "});
}

TEST(Wizard, AnswersAreTrimmedLinesTakenInTurn) {
  // All lines arrive before the first question; each question takes one.
  wizardRun r = runWizard(config{},
                          "http://10.0.0.1:7777\r\n"
                          "  s3cret\t\n"
                          "\xC2\xA0office gw\xE3\x80\x80\n"
                          " \t \n"
                          "resilience");  // the last line without a line feed
  EXPECT_EQ(r.cfg.coordinator, "http://10.0.0.1:7777");
  EXPECT_EQ(r.cfg.joinKey, "s3cret");
  EXPECT_EQ(r.cfg.name, "office gw");
  EXPECT_TRUE(r.cfg.routes.empty()) << "a blank answer advertises nothing";
  EXPECT_EQ(r.cfg.profile, "resilience");

  config named;
  named.coordinator = "u";
  named.joinKey = "k";
  // The empty line answers the name, the unterminated one the subnet, and the profile meets the
  // end of input.
  r = runWizard(named, "\n10.1.0.0/24");
  EXPECT_EQ(r.cfg.name, hostName()) << "a blank name takes the host name";
  EXPECT_EQ(r.cfg.routes, std::vector<std::string>{"10.1.0.0/24"});
  EXPECT_EQ(r.cfg.profile, "both");
}

TEST(Wizard, LongLinesAreReadWhole) {
  // Longer than one 4096-byte read: the 10,013 bytes need at least three, and the subnet line read
  // along with the name's end must wait in the buffer.
  std::string longName(10000, 'n');
  config cfg;
  cfg.coordinator = "u";
  cfg.joinKey = "k";
  wizardRun r = runWizard(cfg, longName + "\n10.2.0.0/16\n");
  EXPECT_EQ(r.cfg.name, longName);
  EXPECT_EQ(r.cfg.routes, std::vector<std::string>{"10.2.0.0/16"});
}

}  // namespace
}  // namespace tarvik

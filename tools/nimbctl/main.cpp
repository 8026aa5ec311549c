// nimbctl: a command-line host for the nimbulon plug-in.
#include "Nimbctl.h"
#include "System.h"

int main(int argc, char** argv) {
  nimbctl::sys::installInterruptHandler();
  return nimbctl::run(argc, argv, nimbctl::Io::standard());
}

// Builds against the installed headers and links the installed libraries.
#include <vemra/iface/korvel/korvel.h>

#include <iostream>

int main() {
  std::shared_ptr<vemra::iface::Korvel::InterfaceBrokers> brokers = vemra::iface::Korvel::MakeInterfaceBrokers();
  std::cout << "korvel package found: brokers record " << (brokers ? "made" : "missing") << "\n";
  return brokers ? 0 : 1;
}

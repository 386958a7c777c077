#include "server/InterfaceAddresses.h"

#include <gtest/gtest.h>

#include "NetNamespace.h"
#include "support/TestSupport.h"

using servertest::ipTool;
using servertest::shell;

TEST(InterfaceAddresses, LoopbackAloneGivesNoLocalAddress) {
  ZHP_ENTER_PRIVATE_NETWORK();
  const auto all = utility::get_interface_addresses();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(testsupport::errorText([] { upnp::service::get_local_ip_addresses_v4(); }), "no interface address found");
  EXPECT_EQ(testsupport::errorText([] { upnp::service::get_local_ip_address_v4(); }), "no interface address");
}

TEST(InterfaceAddresses, ListsOneAddressPerInterfaceInInterfaceOrderIPv4First) {
  ZHP_ENTER_PRIVATE_NETWORK();
  servertest::addVethPair();
  // A second address on an interface does not add an entry; the primary one stands for it.
  shell(ipTool() + " addr add 192.168.7.9/24 dev va");
  shell(ipTool() + " addr add fd00::1/64 dev va nodad");

  // The kernel creates a veth pair's peer end first: vb (10.77.0.2) has the lower interface index.
  EXPECT_EQ(upnp::service::get_local_ip_addresses_v4(), (std::vector<std::string>{"10.77.0.2", "10.77.0.1"}));
  EXPECT_EQ(upnp::service::get_local_ip_address_v4(), "10.77.0.2");

  const auto all = utility::get_interface_addresses();
  std::size_t firstV6 = all.size();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].is_v6() && firstV6 == all.size()) firstV6 = i;
  for (std::size_t i = firstV6; i < all.size(); ++i) EXPECT_TRUE(all[i].is_v6()) << all[i].to_string();
  ASSERT_GE(firstV6, 3u);
  EXPECT_EQ(all[0].to_string(), "127.0.0.1");
  EXPECT_EQ(all[1].to_string(), "10.77.0.2");
  EXPECT_EQ(all[2].to_string(), "10.77.0.1");
}

/*
 * Sends one datagram with sendmsg and attaches an IP_PKTINFO control message that names the source
 * address for that packet alone, leaving the socket's binding unchanged.
 */
#include "SendFrom.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace devsim {

bool sendFromV4(int fd, const void* data, size_t n, uint32_t srcHost, uint32_t dstHost,
                uint16_t dstPort) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(dstPort);
  dst.sin_addr.s_addr = htonl(dstHost);
  iovec iov{const_cast<void*>(data), n};
  // The buffer is accessed through cmsghdr pointers, hence the alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr mh{};
  mh.msg_name = &dst;
  mh.msg_namelen = sizeof dst;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  // ipi_spec_dst is the source when sending; the zero ipi_ifindex leaves the interface to routing.
  info.ipi_spec_dst.s_addr = htonl(srcHost);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return sendmsg(fd, &mh, MSG_NOSIGNAL) >= 0;
}

}  // namespace devsim

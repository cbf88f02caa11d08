#!/usr/bin/python3
"""A private Postfix smtpd for the e-mail engine's tests, with its own configuration directory,
queue and log under DIR; never the system's configuration. Needs root (master drops to the
postfix user). Every accepted message is put on hold in DIR/spool/hold (nothing is delivered);
the log goes to standard output. The script sets DIR up, then becomes Postfix's master.

The receiving side uses the common strict settings: reject_non_fqdn_helo_hostname,
strict_7bit_headers, smtpd_forbid_bare_newline (loopback included). RCPT TO for
refused@<any domain> is refused with 550.

Usage: postfix_peer.py DIR PORT
"""
import grp
import os
import pwd
import sys

base, port = os.path.abspath(sys.argv[1]), sys.argv[2]
etc, spool, data = (os.path.join(base, d) for d in ("etc", "spool", "data"))
for d in (etc, spool, data):
    os.makedirs(d, exist_ok=True)
postfix = pwd.getpwnam("postfix")
postdrop = grp.getgrnam("postdrop").gr_gid

with open(os.path.join(etc, "main.cf"), "w") as f:
    f.write("""compatibility_level = 3.6
queue_directory = %(spool)s
data_directory = %(data)s
mail_owner = postfix
setgid_group = postdrop
myhostname = mx.postfix.test
mydomain = postfix.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
maillog_file = /dev/stdout
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_non_fqdn_helo_hostname
smtpd_relay_restrictions = permit_mynetworks, reject
smtpd_recipient_restrictions = check_recipient_access regexp:{{/^refused@/ REJECT}}, check_recipient_access static:HOLD, permit
strict_7bit_headers = yes
smtpd_forbid_bare_newline = yes
smtpd_forbid_bare_newline_exclusions =
biff = no
alias_maps =
alias_database =
local_recipient_maps =
""" % {"spool": spool, "data": data})
with open(os.path.join(etc, "master.cf"), "w") as f:
    f.write("""127.0.0.1:%s inet n - n - - smtpd
cleanup   unix  n       -       n       -       0       cleanup
rewrite   unix  -       -       n       -       -       trivial-rewrite
anvil     unix  -       -       n       -       1       anvil
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
postlog   unix-dgram n  -       n       -       1       postlogd
""" % port)

for d in ("active", "bounce", "corrupt", "defer", "deferred", "flush", "hold", "incoming", "private",
          "saved", "trace"):
    p = os.path.join(spool, d)
    os.makedirs(p, exist_ok=True)
    os.chown(p, postfix.pw_uid, 0)
    os.chmod(p, 0o700)
for d, mode in (("maildrop", 0o730), ("public", 0o710)):
    p = os.path.join(spool, d)
    os.makedirs(p, exist_ok=True)
    os.chown(p, postfix.pw_uid, postdrop)
    os.chmod(p, mode)
os.makedirs(os.path.join(spool, "pid"), exist_ok=True)
os.chown(data, postfix.pw_uid, 0)
os.chmod(base, 0o755)
sys.stdout.flush()
os.execv("/usr/lib/postfix/sbin/master", ["master", "-c", etc, "-d"])

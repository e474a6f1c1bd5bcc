"""A small TDS 5.0 server over an in-memory sqlite3 database, for the driver's tests.

Modules:
  codec     byte reader/writer and packet framing
  types     the ASE type catalog: declared types, column formats, value encodings
  tokens    answer tokens the server writes and request tokens it parses
  rsa       RSA-OAEP decryption and key-file parsing for the encrypted-password login
  login     the login record, capabilities and the password exchange
  grants    the request capabilities granted at login: refusals and downgraded answers
  catalog   side catalog of declared column types and the procedure registry
  sqlexec   the SQL session: ASE statements answered by the server, the rest by sqlite
  script    scripted answers: exact token bytes for one request
  server    sockets, threads, attention handling and the trace
"""

"""Test cases for requests through one running server, started once per class.

SharedServerCase: the server and connect(), a logged-in client closed when the test ends.
ServerTestCase: each test also gets its own logged-in client and a table name of its own;
sql(text) and request(payload) go through that client.
SessionsTestCase: tests that open several sessions on the server; sql(client, text) runs a
batch in one of them."""

import unittest

from serverproc import ServerProcess
from tdsclient import Client
from tds5 import codec as C
from tds5 import tokens as K


class SharedServerCase(unittest.TestCase):
    # Keyword arguments of ServerProcess for the class's server.
    SERVER_ARGS = {}
    # The client class connect() opens; extra keyword arguments of connect() go to it.
    CLIENT = Client

    # Batches the class's server runs once before the tests (each must raise no error).
    SETUP = []

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(**cls.SERVER_ARGS)
        if cls.SETUP:
            c = cls.CLIENT(cls.server.host, cls.server.port)
            try:
                c.login("halvik", "halvik-pw")
                for text in cls.SETUP:
                    answer = c.language(text)
                    assert not answer.eeds, (text, answer.eeds)
            finally:
                c.close()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def connect(self, packet_size="512", **client_args):
        c = self.CLIENT(self.server.host, self.server.port, **client_args)
        self.addCleanup(c.close)
        self.assertEqual(c.login("halvik", "halvik-pw", packet_size=packet_size).loginack, K.LOGIN_OK)
        return c

    def checked_sql(self, client, text):
        """The answer to a batch that must raise no error."""
        a = client.language(text)
        self.assertEqual(a.eeds, [], text)
        return a


class ServerTestCase(SharedServerCase):
    def setUp(self):
        self.client = self.connect()
        self.table = "t_%s" % self._testMethodName

    def sql(self, text):
        return self.checked_sql(self.client, text)

    def request(self, payload):
        """The answer to a request message written as raw bytes."""
        self.client.send(C.PKT_REQUEST, payload)
        return self.client.read_answer()


class SessionsTestCase(SharedServerCase):
    def sql(self, client, text):
        return self.checked_sql(client, text)

"""The test case for requests through one running server: the server is started once per
class, each test gets its own logged-in client and a table name of its own."""

import unittest

from serverproc import ServerProcess
from tdsclient import Client
from tds5 import tokens as K


class ServerTestCase(unittest.TestCase):
    # Keyword arguments of ServerProcess for the class's server.
    SERVER_ARGS = {}

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(**cls.SERVER_ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def setUp(self):
        self.client = Client(self.server.host, self.server.port)
        self.assertEqual(self.client.login("halvik", "halvik-pw").loginack, K.LOGIN_OK)
        self.table = "t_%s" % self._testMethodName

    def tearDown(self):
        self.client.close()

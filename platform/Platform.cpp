// Anchor of the platform library; the substitutes live in vcl/, win32/ and hw/.

<!DOCTYPE html>
<html lang="en">
<head><meta charset="UTF-8"><title>Template demo</title></head>
<body>
<p>Request path: {path}</p>
<p><b>Request headers:</b></p>
<table>
{loop header}<tr><td>{header.name}</td><td>{header.value}</td></tr>
{end header}</table>
</body>
</html>

qrdecomp <- function()
{
	x <- read.table('/tmp/zornak-epoch-benchmark/out/inmat.txt')
	X <- as.matrix(x)
	QR <- qr(X)
	Q <- qr.Q(QR)
	write.table(Q,file="/tmp/zornak-epoch-benchmark/out/outmat.txt",row.names=FALSE,col.names=FALSE,sep="\t")
}
qrdecomp();
